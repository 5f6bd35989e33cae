// zulib's per-thread error number and error text, and the fixed table of error texts.
//
// Every zulib function that fails for a reason the caller may want to read later stores an error
// number here (and, for number 1, a text). Both live per thread, so any thread may call every
// function at any time.

#pragma once

enum ZuErrorNumber {
    ZU_ERR_SUCCESS = 0,
    ZU_ERR_SEE_TEXT = 1,       // the calling thread's error text tells the detail
    ZU_ERR_ALLOC = 2,
    ZU_ERR_MEMORY_SEGMENT = 3,
    ZU_ERR_READ = 4,
    ZU_ERR_WRITE = 5,
    ZU_ERR_HANDLE = 6,
    ZU_ERR_CONNECT = 7,
    ZU_ERR_PARAM = 8,
    ZU_ERR_OPEN_FILE = 9,
};

// The calling thread's error number: 0 until set, and 0 when its slot cannot be allocated.
int zu_geterrno();
// Stores err for the calling thread. 0, or -1 when the slot cannot be allocated.
int zu_seterrno(int err);

// The calling thread's error text (1024 bytes at most); "" when its slot cannot be allocated.
// Valid until the same thread sets it again.
const char* zu_geterrbuf();
// Formats into the calling thread's error text (cut to 1023 characters). 0, or -1 when the slot
// cannot be allocated.
int zu_seterrbuf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of an error number; for 1 the calling thread's error text; "INVALID ERRNO" for a number
// outside 0..9.
const char* zu_geterrstr(int error_number);
