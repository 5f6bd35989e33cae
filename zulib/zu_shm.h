// The legacy logger's shared-memory counters: a machine-wide table in System V shared memory where
// processes publish named integer counters and a short text for a monitoring program.
//
// The segment (IPC key 988988) and its semaphore (key 899899) are made once by zu_log_createshm;
// a process takes a slot under its name when it opens the legacy logger and gives it up when it
// closes it. The segment is made readable and writable by its owner only, and a segment of another
// owner is never attached. Taking and giving up slots are serialised by the semaphore; the counter
// functions are not, so concurrent additions may be lost. The process-wide cursors below are not
// locked: one thread per process uses these functions.

#pragma once

#include <stddef.h>

#define ZU_SHM_KEY 988988
#define ZU_SEM_KEY 899899
#define ZU_SHM_PROC_NUM 1000
#define ZU_SHM_ITEM_BASE 100
#define ZU_SHM_BUFF_SIZE 640
#define ZU_SHM_FREE_TEXT "@NULL@"

// A process record; 288 bytes, part of the format shared between processes.
struct zu_log_ctrl {
    char processname[256];
    int processid;
    char start_time[20];
    zu_log_ctrl* next;
};

// A counter; 36 bytes.
struct Zu_log_item {
    char name[32];
    int value;
};

// Items per block become max(namenum, 100); every process using the block must agree. Returns the
// number of items.
int zu_set_namenum(int namenum);

// Makes the segment and the semaphore (both exclusively) and attaches the segment. 0 or -1.
int zu_log_createshm();
// Attaches the existing segment. 0 or -1 (with the reason on standard error).
int zu_log_attachshm();
// Detaches the segment when attached. 0 or the result of shmdt.
int zu_log_deattachshm();

// Takes the slot of proc_name (its counters reset when the name already had one); does nothing
// when the segment does not exist or every slot is taken. 0.
int zu_openshm(const char* proc_name);
// Gives the slot up. 0, or -1 when the semaphore fails.
int zu_closeshm();

// Adds a counter (name below 32 characters) to the own block. 0 or -1.
int zu_log_assign(char* name, int ini_val);
// The index of an own counter, or -1.
int zu_log_getid(char* name);
int zu_log_setval(int rel_loc, int val);
int zu_log_addval(int rel_loc, int val);

// Monitor side: attaches the segment read-only (ending the process with status 1 when it cannot)
// and selects the record and block of processname. 0, or -1 when no process has that name (an
// earlier selection then stays).
int zu_log_monproc(char* processname);
int zu_log_getval(char* name, int* pval);
int zu_log_getbuf(char* buff, int buflen);

// Resets to free: everything (null proc_name); one process's record and block (item_name null and
// clean_buff false); or one process's text and/or one item. 0 or -1.
int zu_log_cleanshm(char* proc_name, char* item_name, bool clean_buff);

// Iterates over the records named proc_name (every record in use for null). A null proc_ctrl
// resets the cursor. 1 one copied, 0 end or reset, -1 not attached.
int zu_log_listproc(char* proc_name, zu_log_ctrl* proc_ctrl);
// Iterates over the items of one process: all pointers null reset; the first call after a reset
// needs proc_name. With str: copies the next used item (1) or ends (0). With buff: copies the text
// and returns 1 when it is set. -1 without proc_name on the first call.
int zu_log_listitem(char* proc_name, Zu_log_item* str, char* buff, int buff_len);
