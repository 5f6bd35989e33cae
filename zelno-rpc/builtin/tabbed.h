// The tab protocol of the built-in pages: a page service that wants tabs in the bar at the top of
// the HTML pages also derives from Tabbed; the server collects the tabs of every such service as
// it is added (in adding order) and writes the bar with Server::PrintTabsBody.

#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace zelno {
namespace rpc {

struct TabInfo {
    std::string tab_name;  // the label, and the name a page passes as "current"
    std::string path;      // where a click leads
    bool valid() const { return !tab_name.empty() && !path.empty(); }
};

class TabInfoList {
public:
    TabInfoList() {}
    // Appends an empty tab and returns it.
    TabInfo* add() {
        _list.push_back(TabInfo());
        return &_list.back();
    }
    // Appends a tab labelled `tab_name` that leads to `path`.
    void add(const char* tab_name, const char* path) {
        TabInfo* info = add();
        info->tab_name = tab_name;
        info->path = path;
    }
    size_t size() const { return _list.size(); }
    const TabInfo& operator[](size_t i) const { return _list[i]; }
    void resize(size_t size) { _list.resize(size); }

private:
    TabInfoList(const TabInfoList&) = delete;
    TabInfoList& operator=(const TabInfoList&) = delete;
    std::vector<TabInfo> _list;
};

class Tabbed {
public:
    virtual ~Tabbed() {}
    // Appends the page's tabs.
    virtual void GetTabInfo(TabInfoList* info_list) const = 0;
};

}  // namespace rpc
}  // namespace zelno
