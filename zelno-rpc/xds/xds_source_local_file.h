// XdsSourceLocalFile: the xDS source that reads a configuration dump in JSON (the form the
// "/config_dump" page writes) from a local file, delivers its clusters, listeners and route
// configurations as the complete configuration, and reloads the file whenever its modification
// time changes (looked at every 10 ms); a deleted file empties the configuration.
//
// Created, initialised, started, stopped and destroyed by the XdsManager; its worker zthread is
// the only caller of the actions. Destroying it stops and joins the worker.

#pragma once

#include <string>

#include <gflags/gflags_declare.h>

#include "base/files/file_watcher.h"
#include "zelno-rpc/xds/xds_source.h"
#include "zthread/types.h"

namespace zelno {
namespace rpc {
namespace xds {

DECLARE_string(xds_local_file);

class XdsSourceLocalFile : public XdsSource, public Runnable<XdsSourceLocalFile> {
public:
    XdsSourceLocalFile();
    ~XdsSourceLocalFile() override;

    // The file is the flag xds_local_file, else $XDS_LOCAL_FILE. -3 when neither names one, -2
    // when it does not exist or cannot be watched.
    int Init(XdsConfigActions* actions) override;
    // Starts the worker and waits for the first load; 0 unless the worker cannot start.
    int Start() override;
    int Stop() override;
    bool IsInRunningThread() override { return InRunningThread(); }

private:
    friend class Runnable<XdsSourceLocalFile>;
    void Run();
    int XdsParser(base::FileWatcher::Change change);
    int XdsParserImpl(LdsConfigMap& lds, RdsConfigMap& rds, CdsConfigMap& cds);
    int WaitForFirstXdsConfigs();
    std::string QuotedFileName() const { return "`" + _xds_file + "'"; }

    zthread_t _tid;
    XdsConfigActions* _actions;
    std::string _xds_file;
    base::FileWatcher _xds_fw;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
