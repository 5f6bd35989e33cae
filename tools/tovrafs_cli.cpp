// The administration tool: parses the flags, runs the one command named on the command line and
// exits with 0 when it succeeded, 1 otherwise (the command's own result is printed on failure).
//
//   tovrafs_cli stat_cluster --master_node=10.0.0.1:8000
//   tovrafs_cli list_data_node --master_node=10.0.0.1:8000 --print_protobuf

#include <stdio.h>

#include <gflags/gflags.h>

#include "client/tovra_client.h"
#include "common/config.h"
#include "tools/cursor_table.h"
#include "tools/master_client.h"

DECLARE_string(ip_and_port);

DEFINE_bool(print_protobuf, false, "print replies in the protobuf one-line text form");
DEFINE_bool(print_json, false, "print replies as JSON");
DEFINE_bool(show_seperator, false, "draw column bars and rules in every table");

int main(int argc, char* argv[]) {
    std::string usage = "tovrafs_cli <command> [--flags]; commands:";
    for (const std::string& name : tovrafs::MasterClient::command_names()) {
        usage += " " + name;
    }
    gflags::SetUsageMessage(usage);
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    if (argc != 2) {
        fprintf(stderr, "%s\n", usage.c_str());
        return 2;
    }
    // Requests name the tool's host and process unless the operator names an address.
    if (FLAGS_ip_and_port.empty()) {
        FLAGS_ip_and_port = "0.0.0.0:0";
    }
    if (tovrafs::init_local_addr() != 0) {
        fprintf(stderr, "fail to find the local address, see --ip_and_port\n");
        return 1;
    }
    tovrafs::gen_tovrafs_version();
    tovrafs::g_is_force_show_seperator = FLAGS_show_seperator;
    tovrafs::MasterClient client;
    client.set_print_protobuf(FLAGS_print_protobuf);
    client.set_print_json(FLAGS_print_json);
    bool found = false;
    const int rc = client.run(argv[1], &found);
    if (!found) {
        fprintf(stderr, "unknown command %s\n%s\n", argv[1], usage.c_str());
        return 2;
    }
    if (rc != 0) {
        fprintf(stderr, "%s returns %d\n", argv[1], rc);
        return 1;
    }
    return 0;
}
