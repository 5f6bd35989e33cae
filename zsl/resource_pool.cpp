#include "zsl/resource_pool.h"

#include <stdio.h>
#include <string.h>

namespace zsl {

namespace {

// Runs destroy on every record of the list, newest first, and gives every block back.
template <typename info_t, typename DestroyT>
void clear_info_list(ResourcePool::block_list_node_t<info_t>*& list, mempool& pool,
                     const DestroyT& destroy) {
    while (list != nullptr) {
        ResourcePool::block_list_node_t<info_t>* node = list;
        for (size_t i = node->current + 1; i-- > 0;) {
            destroy(node->data[i]);
        }
        list = node->p_next;
        pool.free(node, sizeof(*node));
    }
}

}  // namespace

ResourcePool::ResourcePool()
    : _mempool(_syspool),
      _p_attach_object_list(nullptr),
      _p_attach_array_list(nullptr),
      _p_alloc_object_list(nullptr),
      _p_alloc_array_list(nullptr) {}

ResourcePool::ResourcePool(mempool& pool)
    : _mempool(pool),
      _p_attach_object_list(nullptr),
      _p_attach_array_list(nullptr),
      _p_alloc_object_list(nullptr),
      _p_alloc_array_list(nullptr) {}

template <typename info_t>
info_t& ResourcePool::_push_info(block_list_node_t<info_t>*& list) {
    if (list != nullptr && list->current + 1 < _S_ITEMS_PER_NODE) {
        return list->data[++list->current];
    }
    void* memory = _mempool.malloc(sizeof(block_list_node_t<info_t>));
    if (memory == nullptr) {
        throw BadAllocException() << ZSL_EARG << "_mempool[" << static_cast<void*>(&_mempool)
                                  << "] size["
                                  << static_cast<unsigned long>(sizeof(block_list_node_t<info_t>))
                                  << "]";
    }
    block_list_node_t<info_t>* node = static_cast<block_list_node_t<info_t>*>(memory);
    node->p_next = list;
    node->current = 0;
    list = node;
    return node->data[0];
}

template <typename info_t>
void ResourcePool::_pop_info(block_list_node_t<info_t>*& list) {
    if (list == nullptr) {
        return;
    }
    if (list->current > 0) {
        --list->current;
        return;
    }
    block_list_node_t<info_t>* node = list;
    list = node->p_next;
    _mempool.free(node, sizeof(*node));
}

template ResourcePool::alloc_object_info_t& ResourcePool::_push_info(
    block_list_node_t<alloc_object_info_t>*&);
template void ResourcePool::_pop_info(block_list_node_t<alloc_object_info_t>*&);

void* ResourcePool::_allocate(size_t bytes) {
    void* memory = _mempool.malloc(bytes);
    if (memory == nullptr) {
        throw BadAllocException() << ZSL_EARG << "_mempool[" << static_cast<void*>(&_mempool)
                                  << "] size[" << static_cast<unsigned long>(bytes) << "]";
    }
    return memory;
}

void ResourcePool::_s_deallocate(void* begin, void* end, mempool& pool) {
    pool.free(begin, static_cast<char*>(end) - static_cast<char*>(begin));
}

void ResourcePool::attach(void* p, object_destructor_t destructor) {
    attach_object_info_t& info = _push_info(_p_attach_object_list);
    info.p_object = p;
    info.destructor = destructor;
}

void ResourcePool::attach_array(void* begin, void* end, array_destructor_t destructor) {
    attach_array_info_t& info = _push_info(_p_attach_array_list);
    info.begin = begin;
    info.end = end;
    info.destructor = destructor;
}

ResourcePool::alloc_array_info_t& ResourcePool::_push_raw(size_t bytes) {
    alloc_array_info_t& info = _push_info(_p_alloc_array_list);
    try {
        info.begin = _allocate(bytes);
    } catch (...) {
        _pop_info(_p_alloc_array_list);
        throw;
    }
    info.end = static_cast<char*>(info.begin) + bytes;
    info.destructor = _s_deallocate;
    return info;
}

void* ResourcePool::create_raw(size_t bytes) { return _push_raw(bytes).begin; }

void* ResourcePool::clone_raw(const void* src, size_t bytes) {
    if (src == nullptr) {
        throw NullPointerException() << ZSL_EARG << "src is null";
    }
    void* copy = create_raw(bytes);
    memcpy(copy, src, bytes);
    return copy;
}

const char* ResourcePool::clone_cstring(const char* cstr) {
    if (cstr == nullptr) {
        throw NullPointerException() << ZSL_EARG << "cstr is null";
    }
    return static_cast<const char*>(clone_raw(cstr, strlen(cstr) + 1));
}

const char* ResourcePool::clone_cstring(const char* cstr, size_t len) {
    if (cstr == nullptr) {
        throw NullPointerException() << ZSL_EARG << "cstr is null";
    }
    len = strnlen(cstr, len);
    char* copy = static_cast<char*>(create_raw(len + 1));
    memcpy(copy, cstr, len);
    copy[len] = '\0';
    return copy;
}

const char* ResourcePool::_vprintf(alloc_array_info_t& info, size_t hint, const char* format,
                                   va_list ap) {
    for (;;) {
        const size_t block_size = hint + 1;
        char* block = static_cast<char*>(_allocate(block_size));
        va_list copy;
        va_copy(copy, ap);
        const int length = vsnprintf(block, block_size, format, copy);
        va_end(copy);
        if (length < 0) {
            _mempool.free(block, block_size);
            throw BadFormatStringException() << ZSL_EARG << "format:" << format;
        }
        if (static_cast<size_t>(length) < block_size) {
            info.begin = block;
            info.end = block + block_size;
            info.destructor = _s_deallocate;
            return block;
        }
        _mempool.free(block, block_size);
        hint = length;
    }
}

const char* ResourcePool::crcprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    try {
        const char* text = vcrcprintf(format, ap);
        va_end(ap);
        return text;
    } catch (...) {
        va_end(ap);
        throw;
    }
}

const char* ResourcePool::crcprintf_hint(size_t hint_capacity, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    try {
        const char* text = vcrcprintf_hint(hint_capacity, format, ap);
        va_end(ap);
        return text;
    } catch (...) {
        va_end(ap);
        throw;
    }
}

const char* ResourcePool::vcrcprintf(const char* format, va_list ap) {
    return vcrcprintf_hint(60, format, ap);
}

const char* ResourcePool::vcrcprintf_hint(size_t hint_capacity, const char* format, va_list ap) {
    if (format == nullptr) {
        throw BadFormatStringException() << ZSL_EARG << "format:";
    }
    alloc_array_info_t& info = _push_info(_p_alloc_array_list);
    try {
        return _vprintf(info, hint_capacity, format, ap);
    } catch (...) {
        _pop_info(_p_alloc_array_list);
        throw;
    }
}

void ResourcePool::reset() {
    clear_info_list(_p_alloc_object_list, _mempool, [this](const alloc_object_info_t& info) {
        info.destructor(info.p_object, _mempool);
    });
    clear_info_list(_p_alloc_array_list, _mempool, [this](const alloc_array_info_t& info) {
        info.destructor(info.begin, info.end, _mempool);
    });
    clear_info_list(_p_attach_object_list, _mempool,
                    [](const attach_object_info_t& info) { info.destructor(info.p_object); });
    clear_info_list(_p_attach_array_list, _mempool, [](const attach_array_info_t& info) {
        info.destructor(info.begin, info.end);
    });
}

}  // namespace zsl
