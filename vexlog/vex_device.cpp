#include "vexlog/vex_device.h"

#include <string.h>

#include "vexlog/layout.h"
#include "vexlog/vexlog_level.h"

vex_device_t::vex_device_t() : reservedext(VEX_DEVICE_RESERVED_ITEMS) { set_vexdevice_default(this); }

vex_device_t::vex_device_t(const vex_device_t& other) : reservedext(other.reservedext) {
    *this = other;
}

vex_device_t& vex_device_t::operator=(const vex_device_t& other) {
    if (this == &other) return *this;
    memcpy(host, other.host, sizeof(host));
    memcpy(file, other.file, sizeof(file));
    memcpy(auth, other.auth, sizeof(auth));
    memcpy(type, other.type, sizeof(type));
    memcpy(reserved1, other.reserved1, sizeof(reserved1));
    memcpy(reserved2, other.reserved2, sizeof(reserved2));
    memcpy(reserved3, other.reserved3, sizeof(reserved3));
    memcpy(reserved4, other.reserved4, sizeof(reserved4));
    log_size = other.log_size;
    open = other.open;
    splite_type = other.splite_type;
    compress = other.compress;
    cuttime = other.cuttime;
    cronocut = other.cronocut;
    log_mask = other.log_mask;
    memcpy(name, other.name, sizeof(name));
    reserved_num = other.reserved_num;
    reservedext = other.reservedext;
    // The view must point at this record's own items, never at the source's.
    reservedconf.item = reservedext.data();
    reservedconf.num = other.reservedconf.num;
    reservedconf.size = other.reservedconf.size;
    layout = other.layout;
    return *this;
}

void vex_device_t::set_reservedconf() {
    if (reserved_num > reservedext.size()) reserved_num = static_cast<uint32_t>(reservedext.size());
    reservedconf.item = reservedext.data();
    reservedconf.num = static_cast<int>(reserved_num);
    reservedconf.size = static_cast<int>(reserved_num);
}

vex_logstat_t::vex_logstat_t() : sysevents(16), userevents(), ttydisp(0), localtime_nolock(0) {}

int set_vexdevice_default(vex_device_t* dev) {
    if (dev == nullptr) return -1;
    dev->host[0] = dev->file[0] = dev->auth[0] = dev->type[0] = '\0';
    dev->reserved1[0] = dev->reserved2[0] = dev->reserved3[0] = dev->reserved4[0] = '\0';
    dev->name[0] = '\0';
    dev->open = 1;
    dev->splite_type = VEX_SPLIT_TRUNCT;
    dev->log_size = 2048;
    dev->compress = 0;
    dev->cuttime = 60;
    dev->cronocut = 0;
    dev->log_mask = 0;
    dev->reserved_num = 0;
    dev->reservedconf.item = dev->reservedext.data();
    dev->reservedconf.num = 0;
    dev->reservedconf.size = 0;
    dev->layout = vexspace::vexlog_get_def_layout();
    return 0;
}

static void AddSelfLevelBit(const char* name, void* arg) {
    int id = vexspace::createSelfLog(name);
    if (id != 0) static_cast<vex_device_t*>(arg)->log_mask |= 1ULL << id;
}

int set_vexdevice_selflog(vex_device_t* dev, const char* names) {
    if (dev == nullptr) return 0;
    vexspace::vexlog_split_level_names(names, AddSelfLevelBit, dev);
    return 0;
}
