// Where the caller runs, as the naming library tells the agent: naming options captured once from
// the environment, the mesh rewriting of service names that ask for mesh mode, and the process's
// client information.

#pragma once

#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "proto/naminglib.pb.h"

// Captures the naming options once per process (later calls do nothing). Always 0.
int __parse_env();
// Appends the captured options to request->options; -1 for a null request.
int __sync_naming_options(LocalNamingRequest* request);
// Appends every maximal run of characters other than delimiter to tokens.
void split_options(const std::string& s, std::vector<std::string>& tokens, char delimiter);
// Whether a "," separated option list holds "mode=mesh" (case-insensitive, untrimmed).
bool has_mesh_znsoption(const std::string& zns_options);
// The name with the caller's pod and namespace added when it asks for mesh mode, else unchanged.
// Reads the environment every call.
std::string get_mesh_service_name(const std::string& service_name);
// The process client information, typed 16 when no type was set.
ClientInfo* __get_client_info();
void __debug_print_option(google::protobuf::RepeatedPtrField<NamingOption>* options);

// The naming options the environment holds now, as (key, value) in the order they are sent.
// __parse_env keeps the first result for the process.
std::vector<std::pair<std::string, std::string>> read_naming_options_from_env();
