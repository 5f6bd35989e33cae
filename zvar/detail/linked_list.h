// An intrusive circular doubly linked list: samplers and per-thread agents link themselves into
// the lists of their owners without any allocation.
//
// A node alone points to itself. Not thread-safe: the owner of a list guards it.

#pragma once

namespace zvar {
namespace detail {

template <typename T>
class LinkNode {
public:
    LinkNode() : _previous(this), _next(this) {}

    // Inserts this lone node just before node.
    void InsertBefore(LinkNode<T>* node) {
        _next = node;
        _previous = node->_previous;
        node->_previous->_next = this;
        node->_previous = this;
    }

    // Joins this node's whole circle in front of node, keeping the order of both circles: the
    // circle of this node ends up between node's predecessor and node.
    void InsertBeforeAsList(LinkNode<T>* node) {
        LinkNode<T>* const tail = _previous;
        tail->_next = node;
        _previous = node->_previous;
        node->_previous->_next = this;
        node->_previous = tail;
    }

    // Unlinks this node from its circle; it then points to itself again.
    void RemoveFromList() {
        _previous->_next = _next;
        _next->_previous = _previous;
        _next = this;
        _previous = this;
    }

    LinkNode<T>* previous() const { return _previous; }
    LinkNode<T>* next() const { return _next; }
    T* value() { return static_cast<T*>(this); }

private:
    LinkNode<T>* _previous;
    LinkNode<T>* _next;

    LinkNode(const LinkNode&) = delete;
    LinkNode& operator=(const LinkNode&) = delete;
};

// A list is a root node; the elements are the other nodes of the root's circle.
template <typename T>
class LinkedList {
public:
    LinkedList() {}

    // Links node at the tail.
    void Append(LinkNode<T>* node) { node->InsertBefore(&_root); }

    LinkNode<T>* head() const { return _root.next(); }
    const LinkNode<T>* end() const { return &_root; }
    bool empty() const { return head() == end(); }

private:
    LinkNode<T> _root;

    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;
};

}  // namespace detail
}  // namespace zvar
