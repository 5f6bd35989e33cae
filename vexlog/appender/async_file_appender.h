// The asynchronous file appender (type "AFILE"): writing threads render their record and copy it
// into a 1 MiB buffer under the queue's mutex; one writer thread per appender writes full buffers
// (and, after a millisecond without work, the partly filled one) with writev, reopening a moved
// file and rotating a due one before each batch.
//
// Nothing is dropped silently: a record refused because the queue is full (20480 buffers wait,
// unless set_queue_capacity chose otherwise), and bytes a failed writev could not write, are
// counted (dropped_records(), lost_bytes()) and reported on standard error by the writer thread.
// A partial writev is resumed where it stopped.
//
// Owned by the name registry; its destructor writes everything still buffered.

#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "vexlog/appender/appender.h"
#include "vexlog/xqueue.h"
#include "vexlog/xthread.h"

#define AFILE_QUEUESIZE 20480
#define AFILE_MAXREADITEMS 1024
#define AFILE_DEFPOPTO 5
#define AFILE_BUFFER_SIZE 1048576
#define AFILE_MAX_SPARE_BUFFERS 16

namespace vexspace {

class QuotaChecker;

template <int N>
struct fixed_buffer {
    fixed_buffer() : cur(data) {}
    int length() const { return static_cast<int>(cur - data); }
    int avail() const { return N - length(); }
    void append(const char* text, int len) {
        memcpy(cur, text, len);
        cur += len;
    }
    void clear() { cur = data; }

    char data[N];
    char* cur;
};

class AsyncFileAppender : public Appender {
public:
    typedef fixed_buffer<AFILE_BUFFER_SIZE> Buffer;

    AsyncFileAppender();
    ~AsyncFileAppender() override;

    int open(void* arg) override;
    int close(void* arg) override;
    // Copies the rendered record into the current buffer. 0, or -1 when it had to be dropped.
    int print(Event* event) override;
    // Writes bytes directly (not through the buffers). 0 or -1.
    int binprint(void* buf, int size) override;
    int init() override;
    int syncid(void* arg) override;

    // Records print() refused because the queue was full, and bytes the writer could not write,
    // since the appender was made. Any thread.
    uint64_t dropped_records() const { return _dropped_records.load(std::memory_order_relaxed); }
    uint64_t lost_bytes() const { return _lost_bytes.load(std::memory_order_relaxed); }

    // The number of full buffers the queue of appenders initialised from now on holds before
    // records are dropped: AFILE_QUEUESIZE unless changed (0 or less restores it). Tests make it
    // small to reach a full queue.
    static void set_queue_capacity(int buffers);

    static Appender* getAppender(vex_device_t* dev);
    static Appender* tryAppender(vex_device_t* dev);

private:
    static int writer_cycle(void* self);
    // One cycle of the writer thread: 0 go on, -1 stop, -2 a failed batch.
    int writeData();
    // Writes the filled parts of n buffers, resuming partial writes. Bytes that could not be
    // written are counted as lost. 0 or -1.
    int WriteBatch(Buffer** buffers, int n);
    void ReturnBuffers(Buffer** buffers, int n);
    Buffer* TakeSpareLocked();
    void ReportLosses();
    void Rotate(bool by_size, std::string* trunct_removal);

    struct stat _stat;
    char _file[256];
    int _page;
    time_t _lastcutime;
    Buffer* _current_buffer;
    std::vector<Buffer*> _free_buffer_array;
    XSigQu<Buffer*> _queue;
    XThread _async_thread;
    Buffer* _readbuf[AFILE_MAXREADITEMS];
    struct iovec afio[AFILE_MAXREADITEMS];
    QuotaChecker* _qc;
    void* _compressor;
    std::atomic<uint64_t> _dropped_records;
    std::atomic<uint64_t> _lost_bytes;
    uint64_t _reported_dropped;  // writer thread only
    uint64_t _reported_lost;
};

}  // namespace vexspace
