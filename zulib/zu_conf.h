// zulib's configuration reader: text files of "name : value" lines loaded into a table of
// fixed-size items, looked up by name, converted to numbers, changed, extended and written back;
// and number files ("<dir>/<name>.n") that hold counters appended and read one at a time.
//
// Format: a line whose first character is '#' is a comment; a line of only blanks and tabs is
// skipped; an item line is optional blanks, the name (no blank, tab, ':' or line end), optional
// blanks, ':', optional blanks and the value up to the line end with trailing blanks cut. There is
// no quoting. A bad line is logged (with its number) through the legacy logger and skipped.
//
// A table is not locked: the caller keeps readers and writers of one table apart. Failures are
// reported by results, by zulib's per-thread error number (zulib/zu_error.h) and by records of the
// legacy logger.

#pragma once

#include <stddef.h>

#define LIMIT_CONF_ITEM_NUM 1024
#define ZU_CONF_TEXT_SIZE 2048

struct Zu_confitem {
    char name[ZU_CONF_TEXT_SIZE];   // at most 2047 characters, terminated
    char value[ZU_CONF_TEXT_SIZE];  // at most 2047 characters, terminated
};
typedef Zu_confitem zu_confitem_t;

// Items 0..num-1 are in use, in the order they were read or added; a name may occur more than
// once after reading, and lookups take the first. The table owns its item array.
struct Zu_confdata {
    int num;
    int size;
    zu_confitem_t* item;
};
typedef Zu_confdata zu_confdata_t;

// A zeroed table of capacity max(num, 1024); null (error number 2) when memory is short. Free it
// with zu_freeconf, which accepts null and returns 1.
zu_confdata_t* zu_initconf(int num);
int zu_freeconf(zu_confdata_t* conf);

// Reads "<work_path>/<fname>" into the table from slot 0 on. 1, or -1 (missing or irregular file,
// unreadable file, a name of 2048 characters or more, more lines than the table holds, or a null
// argument with error number 8). A failed read leaves the count as it was.
int zu_readconf(const char* work_path, const char* fname, zu_confdata_t* conf);
int zu_readconf_no_dir(const char* fullpath, zu_confdata_t* conf);
// As zu_readconf, then reads the files named by "$include" items ("$include : \"file\"", relative
// names taken from work_path) after the items already held. Includes do not nest.
int zu_readconf_ex(const char* work_path, const char* fname, zu_confdata_t* conf);
int zu_readconf_include(const char* path, zu_confdata_t* conf);

// Copies the value of c_name into c_value (n bytes, terminated). 1 found; 0 not found (c_value is
// then ""); 0 with error number 8 for a null argument.
int zu_getconfnstr(const zu_confdata_t* conf, const char* c_name, char* c_value, size_t n);
int zu_getconfnstr(zu_confdata_t* conf, const char* c_name, char* c_value, size_t n);

// Typed getters: "0" is 0; "0x" and hexadecimal digits; "0" and octal digits; otherwise decimal.
// 1, or 0 when the item is missing or does not convert (*c_value unchanged).
int zu_getconfint(const zu_confdata_t* conf, const char* c_name, int* c_value);
int zu_getconfuint(const zu_confdata_t* conf, const char* c_name, unsigned int* c_value);
int zu_getconfint64(const zu_confdata_t* conf, const char* c_name, long long* c_value);
int zu_getconfuint64(const zu_confdata_t* conf, const char* c_name, unsigned long long* c_value);
// strtod of the value without a check of the text; 1 when the item exists.
int zu_getconffloat(const zu_confdata_t* conf, const char* c_name, float* c_value);
int zu_getconfint(zu_confdata_t* conf, const char* c_name, int* c_value);
int zu_getconfuint(zu_confdata_t* conf, const char* c_name, unsigned int* c_value);
int zu_getconfint64(zu_confdata_t* conf, const char* c_name, long long* c_value);
int zu_getconfuint64(zu_confdata_t* conf, const char* c_name, unsigned long long* c_value);
int zu_getconffloat(zu_confdata_t* conf, const char* c_name, float* c_value);

// Changes the first item named c_name. 1 changed; 0 no such item or an empty table; -1 a null
// argument; -3 a value of 2048 characters or more (both with error number 8).
int zu_modifyconfstr(zu_confdata_t* conf, const char* c_name, const char* c_value);
// 1 changed; 0 not found, empty table, or a null table or name (error number 8).
int zu_modifyconfint(zu_confdata_t* conf, const char* c_name, int c_value);
int zu_modifyconfuint(zu_confdata_t* conf, const char* c_name, unsigned int c_value);
int zu_modifyconfint64(zu_confdata_t* conf, const char* c_name, long long c_value);
int zu_modifyconfuint64(zu_confdata_t* conf, const char* c_name, unsigned long long c_value);
int zu_modifyconffloat(zu_confdata_t* conf, const char* c_name, float c_value);

// Adds an item. 1 added; 0 an item of that name exists (nothing changes); -4 a null argument and
// -1 a name of 2048 characters or more (error number 8); -2 the table is full (error number 1,
// text "can't add any more"); -3 a text value of 2048 characters or more (error number 8).
int zu_addconfstr(zu_confdata_t* conf, const char* c_name, const char* c_value);
int zu_addconfint(zu_confdata_t* conf, const char* c_name, int c_value);
int zu_addconfuint(zu_confdata_t* conf, const char* c_name, unsigned int c_value);
int zu_addconfint64(zu_confdata_t* conf, const char* c_name, long long c_value);
int zu_addconfuint64(zu_confdata_t* conf, const char* c_name, unsigned long long c_value);
int zu_addconffloat(zu_confdata_t* conf, const char* c_name, float c_value);

// Writes every item whose name is one word as "name : value" lines to "<work_path>/<fname>"
// (created or truncated). 1, or -1 for a null argument, a bad count or a file that cannot be opened.
int zu_writeconf(const char* work_path, const char* fname, zu_confdata_t* conf);

// Number files "<work_path>/<fname>.n". zu_writenum_init creates or truncates one (1 or -1).
int zu_writenum_init(const char* work_path, const char* fname);
// Appends "vname : value". 1; -3 a null argument (error number 8); -1 the file cannot be opened
// (error number 9); -2 vname is not a single word.
int zu_writenum_oneint(const char* work_path, const char* fname, const char* vname, int value);
int zu_writenum_oneuint(const char* work_path, const char* fname, const char* vname, unsigned int value);
int zu_writenum_oneint64(const char* work_path, const char* fname, const char* vname, long long value);
int zu_writenum_oneuint64(const char* work_path, const char* fname, const char* vname, unsigned long long value);
int zu_writenum_onefloat(const char* work_path, const char* fname, const char* vname, float value);
// Reads one value of a number file. 1, or -1 when the file cannot be read or the item is missing
// or does not convert.
int zu_kreadnum_oneint(const char* work_path, const char* fname, const char* vname, int* pvalue);
int zu_kreadnum_oneuint(const char* work_path, const char* fname, const char* vname, unsigned int* pvalue);
int zu_kreadnum_oneint64(const char* work_path, const char* fname, const char* vname, long long* pvalue);
int zu_kreadnum_oneuint64(const char* work_path, const char* fname, const char* vname, unsigned long long* pvalue);
int zu_kreadnum_onefloat(const char* work_path, const char* fname, const char* vname, float* pvalue);
