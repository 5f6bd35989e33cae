#include "zulib/zu_shm.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "base/errno.h"

static_assert(sizeof(zu_log_ctrl) == 288, "the process record is part of the shared format");
static_assert(sizeof(Zu_log_item) == 36, "the counter record is part of the shared format");

namespace {

int namenum_inc = 0;

zu_log_ctrl* ctrl_base = nullptr;  // the attached segment: the process records first
char* data_base = nullptr;         // then the blocks
zu_log_ctrl* ctrl_ptr = nullptr;   // own record and block
char* data_ptr = nullptr;
Zu_log_item* item_str = nullptr;   // local copy of the own item names
int item_loc = 0;                  // next free own item
zu_log_ctrl* ctrl_col_ptr = nullptr;  // monitor side
char* data_col_ptr = nullptr;
int col_excur = -1;
int cur_proc = 0;
int cur_item = 0;
char* cur_data_ptr = nullptr;

int ItemCount() { return ZU_SHM_ITEM_BASE + namenum_inc; }
size_t BlockSize() { return sizeof(Zu_log_item) * ItemCount() + ZU_SHM_BUFF_SIZE; }
size_t SegmentSize() { return sizeof(zu_log_ctrl) * ZU_SHM_PROC_NUM + BlockSize() * ZU_SHM_PROC_NUM; }

char* BlockOf(int index) { return data_base + BlockSize() * index; }
Zu_log_item* ItemsOf(char* block) { return reinterpret_cast<Zu_log_item*>(block); }
char* TextOf(char* block) { return block + sizeof(Zu_log_item) * ItemCount(); }

void FreeRecord(zu_log_ctrl* ctrl) {
    snprintf(ctrl->processname, sizeof(ctrl->processname), "%s", ZU_SHM_FREE_TEXT);
    ctrl->processid = -1;
    snprintf(ctrl->start_time, sizeof(ctrl->start_time), "%s", ZU_SHM_FREE_TEXT);
}

void FreeItem(Zu_log_item* item) {
    snprintf(item->name, sizeof(item->name), "%s", ZU_SHM_FREE_TEXT);
    item->value = -1;
}

void FreeText(char* block) { snprintf(TextOf(block), ZU_SHM_BUFF_SIZE, "%s", ZU_SHM_FREE_TEXT); }

void FreeBlock(char* block) {
    Zu_log_item* items = ItemsOf(block);
    for (int i = 0; i < ItemCount(); ++i) FreeItem(&items[i]);
    FreeText(block);
}

bool IsFree(const char* text) { return strcmp(text, ZU_SHM_FREE_TEXT) == 0; }

// The segment may be made by anyone on the machine; attaching one that another user made would
// let that user feed this process's monitor or read its counters.
bool OwnedByMe(int shmid) {
    struct shmid_ds info;
    if (shmctl(shmid, IPC_STAT, &info) != 0) return false;
    return info.shm_perm.uid == geteuid() && info.shm_perm.cuid == geteuid() &&
           (info.shm_perm.mode & 0077) == 0;
}

int Attach(int flags) {
    int shmid = shmget(ZU_SHM_KEY, SegmentSize(), 0600);
    if (shmid < 0 || !OwnedByMe(shmid)) return -1;
    void* addr = shmat(shmid, nullptr, flags);
    if (addr == reinterpret_cast<void*>(-1)) return -1;
    ctrl_base = static_cast<zu_log_ctrl*>(addr);
    data_base = static_cast<char*>(addr) + sizeof(zu_log_ctrl) * ZU_SHM_PROC_NUM;
    return 0;
}

int SemaphoreStep(short delta) {
    int semid = semget(ZU_SEM_KEY, 1, 0600);
    if (semid < 0) return -1;
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    while (semop(semid, &op, 1) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

int Lock() { return SemaphoreStep(-1); }
int Unlock() { return SemaphoreStep(1); }

int FindProcess(const char* name) {
    for (int i = 0; i < ZU_SHM_PROC_NUM; ++i) {
        if (strcmp(ctrl_base[i].processname, name) == 0) return i;
    }
    return -1;
}

}  // namespace

int zu_set_namenum(int namenum) {
    int items = namenum > ZU_SHM_ITEM_BASE ? namenum : ZU_SHM_ITEM_BASE;
    namenum_inc = items - ZU_SHM_ITEM_BASE;
    return items;
}

int zu_log_createshm() {
    int shmid = shmget(ZU_SHM_KEY, SegmentSize(), IPC_CREAT | IPC_EXCL | 0600);
    if (shmid < 0) return -1;
    int semid = semget(ZU_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (semid < 0) {
        shmctl(shmid, IPC_RMID, nullptr);
        return -1;
    }
    union {
        int val;
        struct semid_ds* buf;
        unsigned short* array;
    } arg;
    arg.val = 1;
    if (semctl(semid, 0, SETVAL, arg) != 0) return -1;
    if (Attach(0) != 0) return -1;
    for (int i = 0; i < ZU_SHM_PROC_NUM; ++i) {
        FreeRecord(&ctrl_base[i]);
        ctrl_base[i].next = nullptr;
        FreeBlock(BlockOf(i));
    }
    return 0;
}

int zu_log_attachshm() {
    if (Attach(0) != 0) {
        fprintf(stderr, "in zu_log_attachshm: attach share memory error %s\n", berror(errno));
        return -1;
    }
    return 0;
}

int zu_log_deattachshm() {
    if (ctrl_base == nullptr) return 0;
    int rc = shmdt(ctrl_base);
    ctrl_base = nullptr;
    data_base = nullptr;
    ctrl_ptr = nullptr;
    data_ptr = nullptr;
    ctrl_col_ptr = nullptr;
    data_col_ptr = nullptr;
    return rc;
}

int zu_openshm(const char* proc_name) {
    if (ctrl_base == nullptr && Attach(0) != 0) return 0;
    if (Lock() != 0) return 0;
    int index = FindProcess(proc_name);
    if (index >= 0) {
        FreeBlock(BlockOf(index));
    } else {
        index = FindProcess(ZU_SHM_FREE_TEXT);
        if (index < 0) {
            Unlock();
            return 0;
        }
    }
    ctrl_ptr = &ctrl_base[index];
    data_ptr = BlockOf(index);
    snprintf(ctrl_ptr->processname, sizeof(ctrl_ptr->processname), "%s", proc_name);
    ctrl_ptr->processid = getpid();
    item_loc = 0;
    Unlock();
    return 0;
}

int zu_closeshm() {
    if (ctrl_ptr == nullptr) return 0;
    if (Lock() != 0) return -1;
    FreeRecord(ctrl_ptr);
    FreeBlock(data_ptr);
    ctrl_ptr = nullptr;
    data_ptr = nullptr;
    item_loc = 0;
    return Unlock();
}

int zu_log_assign(char* name, int ini_val) {
    if (data_ptr == nullptr) {
        fprintf(stderr, "in log :maybe no apply block from shm\n");
        return -1;
    }
    if (name == nullptr) {
        fprintf(stderr, "in log :name is NULL\n");
        return -1;
    }
    if (strlen(name) >= sizeof(Zu_log_item::name)) {
        fprintf(stderr, "in log : name is tooo long %s\n", name);
        return -1;
    }
    if (item_loc >= ItemCount()) {
        fprintf(stderr, "in log : no space for new name,for cur_loc is  %d\n", item_loc);
        return -1;
    }
    if (item_str == nullptr) {
        item_str = static_cast<Zu_log_item*>(calloc(ItemCount(), sizeof(Zu_log_item)));
        if (item_str == nullptr) return -1;
    }
    Zu_log_item* item = &ItemsOf(data_ptr)[item_loc];
    snprintf(item->name, sizeof(item->name), "%s", name);
    item->value = ini_val;
    item_str[item_loc] = *item;
    ++item_loc;
    return 0;
}

int zu_log_getid(char* name) {
    for (int i = 0; item_str != nullptr && name != nullptr && i < item_loc; ++i) {
        if (strcmp(item_str[i].name, name) == 0) return i;
    }
    fprintf(stderr, "in log : there is no %s in data block\n", name == nullptr ? "" : name);
    return -1;
}

static int ChangeValue(int rel_loc, int val, bool add) {
    if (rel_loc < 0 || rel_loc >= ItemCount()) {
        fprintf(stderr, "in log :rel_loc is uneffective %d \n", rel_loc);
        return -1;
    }
    if (data_ptr == nullptr) {
        fprintf(stderr, "in log : maybe no apply block from shm\n");
        return -1;
    }
    Zu_log_item* item = &ItemsOf(data_ptr)[rel_loc];
    item->value = add ? item->value + val : val;
    return 0;
}

int zu_log_setval(int rel_loc, int val) { return ChangeValue(rel_loc, val, false); }
int zu_log_addval(int rel_loc, int val) { return ChangeValue(rel_loc, val, true); }

int zu_log_monproc(char* processname) {
    if (ctrl_base == nullptr && Attach(SHM_RDONLY) != 0) {
        fprintf(stderr, "in log:  shared memory segments attached failed\n");
        exit(1);
    }
    int index = processname == nullptr ? -1 : FindProcess(processname);
    if (index < 0) {
        fprintf(stderr, "in log : no item of process : %s\n", processname == nullptr ? "" : processname);
        return -1;
    }
    ctrl_col_ptr = &ctrl_base[index];
    data_col_ptr = BlockOf(index);
    col_excur = index;
    return 0;
}

int zu_log_getval(char* name, int* pval) {
    if (ctrl_col_ptr == nullptr) {
        fprintf(stderr, "in log : maybe no  block in shm for process \n");
        return -1;
    }
    if (IsFree(ctrl_col_ptr->processname)) {
        fprintf(stderr, "in log : the process has closed\n");
        return -1;
    }
    Zu_log_item* items = ItemsOf(data_col_ptr);
    for (int i = 0; name != nullptr && i < ItemCount(); ++i) {
        if (strcmp(items[i].name, name) == 0) {
            *pval = items[i].value;
            return 0;
        }
    }
    fprintf(stderr, "in log:there is no %s in data block\n", name == nullptr ? "" : name);
    return -1;
}

int zu_log_getbuf(char* buff, int buflen) {
    if (ctrl_col_ptr == nullptr) {
        fprintf(stderr, "in log : maybe no  block in shm for process \n");
        return -1;
    }
    if (buff != nullptr && buflen > 0) snprintf(buff, buflen, "%s", TextOf(data_col_ptr));
    return 0;
}

int zu_log_cleanshm(char* proc_name, char* item_name, bool clean_buff) {
    if (ctrl_base == nullptr) return -1;
    if (proc_name == nullptr) {
        for (int i = 0; i < ZU_SHM_PROC_NUM; ++i) {
            FreeRecord(&ctrl_base[i]);
            FreeBlock(BlockOf(i));
        }
        return 0;
    }
    int index = FindProcess(proc_name);
    if (index < 0) return -1;
    char* block = BlockOf(index);
    if (item_name == nullptr && !clean_buff) {
        FreeRecord(&ctrl_base[index]);
        FreeBlock(block);
        return 0;
    }
    if (clean_buff) FreeText(block);
    if (item_name != nullptr) {
        Zu_log_item* items = ItemsOf(block);
        for (int i = 0; i < ItemCount(); ++i) {
            if (strcmp(items[i].name, item_name) == 0) {
                FreeItem(&items[i]);
                return 0;
            }
        }
        return -1;
    }
    return 0;
}

int zu_log_listproc(char* proc_name, zu_log_ctrl* proc_ctrl) {
    if (proc_ctrl == nullptr) {
        cur_proc = 0;
        return 0;
    }
    if (ctrl_base == nullptr) return -1;
    for (; cur_proc < ZU_SHM_PROC_NUM; ++cur_proc) {
        const zu_log_ctrl& ctrl = ctrl_base[cur_proc];
        bool match = proc_name == nullptr ? !IsFree(ctrl.processname)
                                          : strcmp(ctrl.processname, proc_name) == 0;
        if (match) {
            *proc_ctrl = ctrl;
            ++cur_proc;
            return 1;
        }
    }
    return 0;
}

int zu_log_listitem(char* proc_name, Zu_log_item* str, char* buff, int buff_len) {
    if (proc_name == nullptr && str == nullptr && buff == nullptr) {
        cur_item = 0;
        cur_data_ptr = nullptr;
        return 0;
    }
    if (ctrl_base == nullptr) return -1;
    if (cur_data_ptr == nullptr) {
        if (proc_name == nullptr) return -1;
        int index = FindProcess(proc_name);
        if (index < 0) return 0;
        cur_data_ptr = BlockOf(index);
        cur_item = 0;
    }
    if (str != nullptr) {
        Zu_log_item* items = ItemsOf(cur_data_ptr);
        while (cur_item < ItemCount() && IsFree(items[cur_item].name)) ++cur_item;
        if (cur_item >= ItemCount()) return 0;
        *str = items[cur_item++];
        return 1;
    }
    if (buff != nullptr) {
        if (buff_len > 0) snprintf(buff, buff_len, "%s", TextOf(cur_data_ptr));
        return IsFree(TextOf(cur_data_ptr)) ? 0 : 1;
    }
    return 1;
}
