// The device record (one output of the vexlog library: a log file, an asynchronously written log
// file, a network log server, the terminal) and the log status record given when the library
// opens.

#pragma once

#include <stdint.h>

#include <vector>

#include "zulib/zu_conf.h"

namespace vexspace {
class Layout;
}

#define VEX_DEVICE_RESERVED_ITEMS 64

enum VexSplitType {
    VEX_SPLIT_TRUNCT = 0,   // a full file is renamed and removed
    VEX_SPLIT_SIZECUT = 1,  // a full file is kept under a rotated name
    VEX_SPLIT_DATECUT = 2,  // files are also cut every cuttime minutes
};

// One output. Every appender copies the record it was made from.
struct vex_device_t {
    vex_device_t();
    vex_device_t(const vex_device_t& other);
    vex_device_t& operator=(const vex_device_t& other);

    // Points reservedconf at reservedext with reserved_num items.
    void set_reservedconf();

    char host[1024];     // directory of a file device; server list of a network device
    char file[256];      // the file name
    char auth[64];       // sent to a log server when a network appender opens
    char type[16];       // "FILE", "AFILE", "NET", "TTY", "ZULOG", "ZUNET"
    char reserved1[32];  // time format of rotated file names; empty means "%Y%m%d%H%M%S"
    char reserved2[32];
    char reserved3[32];
    char reserved4[32];
    int log_size;        // cut size in MiB
    char open;           // 1: the appender writes; 0: categories skip it
    char splite_type;    // VexSplitType
    char compress;
    int cuttime;         // minutes between time cuts
    int cronocut;        // non-zero: time cuts are aligned to multiples of cuttime
    uint64_t log_mask;   // level mask of the appender
    char name[16];       // prefix ("<name>_") of the device's own configuration items
    uint32_t reserved_num;
    std::vector<zu_confitem_t> reservedext;  // VEX_DEVICE_RESERVED_ITEMS configuration items
    zu_confdata_t reservedconf;              // a view of reservedext for the configuration reader
    vexspace::Layout* layout;                // renders records for this device
};

// The options given when the library opens.
struct vex_logstat_t {
    vex_logstat_t();
    int sysevents;          // highest system level to accept (16)
    char userevents[1024];  // self-defined level names to accept, separated by blanks or commas
    int ttydisp;            // carried; nothing reads it
    int localtime_nolock;   // > 0: time stamps are converted without the C library's lock
};

// All texts empty, open 1, TRUNCT, log_size 2048, cuttime 60, no mask, no items, the default
// layout. 0, or -1 for null.
int set_vexdevice_default(vex_device_t* dev);

// Registers each name of names (split at blanks and commas, at most 32) as a self-defined level and
// adds its bit to dev->log_mask. 0.
int set_vexdevice_selflog(vex_device_t* dev, const char* names);
