#include "raft/raft.h"

#include <stdarg.h>

#include <typeinfo>

#include "base/class_name.h"
#include "base/last_changed_revision.h"
#include "base/logging.h"
#include "raft/storage.h"
#include "zvar/passive_status.h"

namespace raft {

Error::Error(ErrorType type, int code, const char* format, ...) : _type(type) {
    va_list args;
    va_start(args, format);
    _st.set_errorv(code, format, args);
    va_end(args);
}

const char* errortype2str(ErrorType type) {
    switch (type) {
    case ERROR_TYPE_NONE:
        return "None";
    case ERROR_TYPE_LOG:
        return "LogError";
    case ERROR_TYPE_STABLE:
        return "StableError";
    case ERROR_TYPE_SNAPSHOT:
        return "SnapshotError";
    case ERROR_TYPE_STATE_MACHINE:
        return "StateMachineError";
    case ERROR_TYPE_LEARNER:
        return "LearnerError";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << "{type=" << errortype2str(e.type()) << ", error_code=" << e.status().error_code()
              << ", error_text=`" << e.status().error_cstr() << "'}";
}

namespace {

std::string class_name_of(const StateMachine* fsm) { return base::demangle(typeid(*fsm).name()); }

}  // namespace

StateMachine::~StateMachine() {}

void StateMachine::on_shutdown() {}

void StateMachine::on_snapshot_save(SnapshotWriter* writer, Closure* done) {
    (void)writer;
    CHECK(done);
    const std::string name = class_name_of(this);
    LOG(ERROR) << name << " didn't implement on_snapshot_save";
    done->status().set_error(-1, "%s didn't implement on_snapshot_save", name.c_str());
    done->Run();
}

int StateMachine::on_snapshot_load(SnapshotReader* reader) {
    LOG(ERROR) << class_name_of(this) << " didn't implement on_snapshot_load"
               << " while a snapshot is saved in " << reader->get_path();
    return -1;
}

int StateMachine::on_snapshot_fetched(SnapshotReader* reader) {
    LOG(ERROR) << class_name_of(this) << " didn't implement on_snapshot_fetched"
               << " while a snapshot is saved in " << reader->get_path();
    return -1;
}

void StateMachine::on_leader_start() {}

void StateMachine::on_leader_start(int64_t) { on_leader_start(); }

void StateMachine::on_leader_stop() {}

void StateMachine::on_leader_stop(const base::Status&) { on_leader_stop(); }

void StateMachine::on_error(const Error& e) {
    LOG(ERROR) << "An error=" << e << " raised on StateMachine " << class_name_of(this)
               << ", it's highly recommended to implement this interface"
                  " as raft stops working since some error ocurrs,"
                  " you should figure out the cause and repair or remove this node";
}

void StateMachine::on_configuration_committed(const Configuration&) {}

void StateMachine::on_configuration_committed(const Configuration& conf, int64_t) {
    on_configuration_committed(conf);
}

void StateMachine::on_stop_following(const LeaderChangeContext&) {}

void StateMachine::on_start_following(const LeaderChangeContext&) {}

void StateMachine::on_reset() {}

void print_revision(std::ostream& os, void*) { os << base::last_changed_revision(); }

namespace {

zvar::PassiveStatus<std::string> s_raft_revision("raft_revision", print_revision, nullptr);

}  // namespace

}  // namespace raft
