// Small operations the naming library's transport and queries are built from: text trimming and
// splitting, a millisecond sleep and clock, the dotted form of an IPv4 number, the local host name,
// the default gateway, and a bounded host-name lookup through c-ares.
//
// None keeps shared state; all may run on any thread.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <string>

namespace trevik {

// The site's internal domain suffix (a text beginning with a dot) that get_host_name cuts off;
// empty by default, which cuts nothing. Set before queries start.
void set_site_domain_suffix(const std::string& suffix);

}  // namespace trevik

// The text without blanks and tabs at either end.
std::string trevik_trim(const std::string* text);
// Trims text, takes at most its first 1023 bytes and appends every non-empty piece between the
// characters of delim to *output (not emptied first).
void trevik_parse_string_with_delim(const std::string& text, std::list<std::string>* output,
                                    const char* delim);
// Splits src at its first character of delim: 0 with key and value, or -1 (both untouched).
int trevik_get_kv_from_string(const std::string& src, const char* delim, std::string* key,
                              std::string* value);
// Waits milliseconds; a signal may end the wait early.
void trevik_sleep_ms(unsigned milliseconds);
// True exactly when the name is not empty.
bool is_service_name_legal(std::string service_name);
// "%d.%d.%d.%d" of the four bytes from the most significant down.
std::string zns_hostip_pton(uint32_t ip);
// The host name, cut at the site's domain suffix; false (host untouched) when gethostname fails.
bool get_host_name(std::string* host);
// The gateway of the first default route in /proc/net/route, or "" on any failure.
std::string zns_get_default_gateway();
// Reads a route table in the format of /proc/net/route from path (the form above reads the
// kernel's); "" on any failure.
std::string zns_get_default_gateway_from(const char* path);
// False for an empty or longer start; else whether src begins with it.
bool zns_string_start_with(const std::string& src, const std::string& start);
std::string to_string(int value);
// Wall-clock milliseconds since the epoch.
size_t get_timestamp_ms();
// A dotted address is copied at once; a name is looked up through c-ares with one wait of at most
// left_time ms. 0 with the address in ip_str (at most ip_str_len - 1 characters), or -21.
int async_gethostipbyname(const char* hostname, char* ip_str, int ip_str_len, int left_time);
