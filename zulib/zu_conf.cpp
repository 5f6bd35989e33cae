#include "zulib/zu_conf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "zulib/zu_error.h"
#include "zulib/zu_log.h"
#include "zulib/zu_string.h"

namespace {

const int kPieceSize = 4095;  // fgets reads at most 4094 characters of a line at a time
const int kPathSize = 4096;

enum LineKind { kItemLine, kBlankLine, kBadLine, kNameTooLong };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Scans one piece of a line. On kItemLine, name and value point into piece (terminated in place).
LineKind ScanLine(char* piece, char** name, char** value) {
    char* p = piece;
    while (IsBlank(*p)) ++p;
    if (IsLineEnd(*p)) return kBlankLine;
    if (*p == ':' || *p == '\0') return kBadLine;  // a piece without a line end is bad unless a value began
    char* name_begin = p;
    while (*p != '\0' && !IsBlank(*p) && *p != ':' && !IsLineEnd(*p)) ++p;
    if (p - name_begin >= ZU_CONF_TEXT_SIZE) return kNameTooLong;
    if (IsLineEnd(*p) || *p == '\0') return kBadLine;
    char* name_end = p;
    bool has_separator = false;
    if (*p == ':') {
        has_separator = true;
        ++p;
    }
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (*p == ':' && !has_separator) {
            has_separator = true;
            ++p;
            continue;
        }
        break;
    }
    if (IsLineEnd(*p)) {
        if (!has_separator) return kBadLine;
        *name_end = '\0';
        *name = name_begin;
        *p = '\0';
        *value = p;
        return kItemLine;
    }
    if (*p == '\0' || !has_separator) return kBadLine;
    char* value_begin = p;
    char* end = value_begin + strlen(value_begin);
    while (end > value_begin && (IsBlank(end[-1]) || IsLineEnd(end[-1]))) --end;
    if (end - value_begin > ZU_CONF_TEXT_SIZE - 1) return kBadLine;
    *end = '\0';
    *name_end = '\0';
    *name = name_begin;
    *value = value_begin;
    return kItemLine;
}

int readconf_no_dir(const char* fullpath, zu_confdata_t* conf, int start) {
    struct stat st;
    if (stat(fullpath, &st) != 0 || !S_ISREG(st.st_mode)) {
        zu_writelog(ZU_LOG_FATAL, "[readconf] file (%s) not found or not linked to a regular file", fullpath);
        return -1;
    }
    FILE* fp = fopen(fullpath, "r");
    if (fp == nullptr) {
        zu_writelog(ZU_LOG_FATAL, "[readconf] can't open file (%s)", fullpath);
        return -1;
    }
    char* piece = static_cast<char*>(malloc(kPieceSize));
    if (piece == nullptr) {
        fclose(fp);
        zu_seterrno(ZU_ERR_ALLOC);
        return -1;
    }
    int line_number = 0;
    int rc = 1;
    while (fgets(piece, kPieceSize, fp) != nullptr) {
        if (start >= conf->size) {
            rc = -1;
            break;
        }
        ++line_number;
        if (piece[0] == '#') continue;
        char* name = nullptr;
        char* value = nullptr;
        LineKind kind = ScanLine(piece, &name, &value);
        if (kind == kNameTooLong) {
            rc = -1;
            break;
        }
        if (kind == kBadLine) {
            zu_writelog(ZU_LOG_FATAL, "[readconf] line (%d) in conf file (%s) error", line_number, fullpath);
            continue;
        }
        if (kind == kBlankLine) continue;
        zu_strlcpy(conf->item[start].name, name, ZU_CONF_TEXT_SIZE);
        zu_strlcpy(conf->item[start].value, value, ZU_CONF_TEXT_SIZE);
        ++start;
    }
    free(piece);
    fclose(fp);
    if (rc == 1) conf->num = start;
    return rc;
}

const zu_confitem_t* FindItem(const zu_confdata_t* conf, const char* name) {
    for (int i = 0; i < conf->num; ++i) {
        if (strcmp(conf->item[i].name, name) == 0) return &conf->item[i];
    }
    return nullptr;
}

// Converts the value of name by the number forms of the format; 1 or 0.
template <typename T>
int GetNumber(const zu_confdata_t* conf, const char* name, T* out, const char* hex, const char* octal,
              const char* decimal) {
    char text[ZU_CONF_TEXT_SIZE];
    if (zu_getconfnstr(conf, name, text, sizeof(text)) != 1) return 0;
    if (strcmp(text, "0") == 0) {
        *out = 0;
        return 1;
    }
    T value;
    int converted;
    if (text[0] == '0' && text[1] == 'x') {
        converted = sscanf(text + 2, hex, &value);
    } else if (text[0] == '0') {
        converted = sscanf(text + 1, octal, &value);
    } else {
        converted = sscanf(text, decimal, &value);
    }
    if (converted != 1) return 0;
    *out = value;
    return 1;
}

int ModifyText(zu_confdata_t* conf, const char* name, const char* value) {
    if (conf == nullptr || name == nullptr || value == nullptr) {
        zu_seterrno(ZU_ERR_PARAM);
        return -1;
    }
    if (strlen(value) >= ZU_CONF_TEXT_SIZE) {
        zu_seterrno(ZU_ERR_PARAM);
        return -3;
    }
    for (int i = 0; i < conf->num; ++i) {
        if (strcmp(conf->item[i].name, name) == 0) {
            zu_strlcpy(conf->item[i].value, value, ZU_CONF_TEXT_SIZE);
            return 1;
        }
    }
    return 0;
}

int ModifyNumber(zu_confdata_t* conf, const char* name, const char* text) {
    if (conf == nullptr || name == nullptr) {
        zu_seterrno(ZU_ERR_PARAM);
        return 0;
    }
    return ModifyText(conf, name, text) == 1 ? 1 : 0;
}

int addconf(zu_confdata_t* conf, const char* name, const char* value, bool is_text) {
    if (conf == nullptr || name == nullptr || value == nullptr) {
        zu_seterrno(ZU_ERR_PARAM);
        return -4;
    }
    if (strlen(name) >= ZU_CONF_TEXT_SIZE) {
        zu_seterrno(ZU_ERR_PARAM);
        return -1;
    }
    if (is_text && strlen(value) >= ZU_CONF_TEXT_SIZE) {
        zu_seterrno(ZU_ERR_PARAM);
        return -3;
    }
    if (conf->num >= conf->size) {
        zu_seterrno(ZU_ERR_SEE_TEXT);
        zu_seterrbuf("can't add any more");
        return -2;
    }
    if (FindItem(conf, name) != nullptr) return 0;
    zu_strlcpy(conf->item[conf->num].name, name, ZU_CONF_TEXT_SIZE);
    zu_strlcpy(conf->item[conf->num].value, value, ZU_CONF_TEXT_SIZE);
    ++conf->num;
    return 1;
}

// A name that would not read back as one token.
bool IsOneWord(const char* name) {
    if (name[0] == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ':' || *p == '\v' || *p == '\f') {
            return false;
        }
    }
    return true;
}

bool FormatPath(char* buf, size_t size, const char* format, const char* dir, const char* name) {
    int n = snprintf(buf, size, format, dir, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

int WriteNumber(const char* work_path, const char* fname, const char* vname, const char* text) {
    if (work_path == nullptr || fname == nullptr || vname == nullptr) {
        zu_seterrno(ZU_ERR_PARAM);
        return -3;
    }
    if (!IsOneWord(vname)) {
        zu_writelog(ZU_LOG_FATAL, "[writeconf] var's name (%s) error", vname);
        return -2;
    }
    char path[kPathSize];
    FILE* fp = FormatPath(path, sizeof(path), "%s/%s.n", work_path, fname) ? fopen(path, "a") : nullptr;
    if (fp == nullptr) {
        zu_seterrno(ZU_ERR_OPEN_FILE);
        return -1;
    }
    fprintf(fp, "%s : %s\n", vname, text);
    fclose(fp);
    return 1;
}

template <typename T>
int ReadNumber(const char* work_path, const char* fname, const char* vname, T* pvalue,
               int (*getter)(const zu_confdata_t*, const char*, T*)) {
    if (work_path == nullptr || fname == nullptr || vname == nullptr || pvalue == nullptr) {
        zu_seterrno(ZU_ERR_PARAM);
        return -1;
    }
    char path[kPathSize];
    zu_confdata_t* conf = zu_initconf(LIMIT_CONF_ITEM_NUM);
    if (conf == nullptr) return -1;
    int rc = -1;
    if (FormatPath(path, sizeof(path), "%s/%s.n", work_path, fname) && readconf_no_dir(path, conf, 0) == 1 &&
        getter(conf, vname, pvalue) == 1) {
        rc = 1;
    } else {
        zu_writelog(ZU_LOG_FATAL, "[kreadnum_one] have no (%s).", vname);
    }
    zu_freeconf(conf);
    return rc;
}

}  // namespace

zu_confdata_t* zu_initconf(int num) {
    int size = num > LIMIT_CONF_ITEM_NUM ? num : LIMIT_CONF_ITEM_NUM;
    zu_confdata_t* conf = static_cast<zu_confdata_t*>(calloc(1, sizeof(zu_confdata_t)));
    zu_confitem_t* items = static_cast<zu_confitem_t*>(calloc(size, sizeof(zu_confitem_t)));
    if (conf == nullptr || items == nullptr) {
        free(conf);
        free(items);
        zu_seterrno(ZU_ERR_ALLOC);
        return nullptr;
    }
    conf->size = size;
    conf->item = items;
    return conf;
}

int zu_freeconf(zu_confdata_t* conf) {
    if (conf != nullptr) {
        free(conf->item);
        free(conf);
    }
    return 1;
}

int zu_readconf(const char* work_path, const char* fname, zu_confdata_t* conf) {
    char path[kPathSize];
    if (work_path == nullptr || fname == nullptr || conf == nullptr ||
        !FormatPath(path, sizeof(path), "%s/%s", work_path, fname)) {
        zu_seterrno(ZU_ERR_PARAM);
        return -1;
    }
    return readconf_no_dir(path, conf, 0);
}

int zu_readconf_no_dir(const char* fullpath, zu_confdata_t* conf) {
    if (fullpath == nullptr || conf == nullptr) {
        zu_seterrno(ZU_ERR_PARAM);
        return -1;
    }
    return readconf_no_dir(fullpath, conf, 0);
}

int zu_readconf_ex(const char* work_path, const char* fname, zu_confdata_t* conf) {
    int rc = zu_readconf(work_path, fname, conf);
    if (rc != 1) return rc;
    return zu_readconf_include(work_path, conf);
}

int zu_readconf_include(const char* path, zu_confdata_t* conf) {
    if (path == nullptr || conf == nullptr) return 1;
    int held = conf->num;
    for (int i = 0; i < held; ++i) {
        if (strcasecmp(conf->item[i].name, "$include") != 0) continue;
        const char* p = conf->item[i].value;
        while (*p == ' ') ++p;
        if (*p != '"') continue;
        ++p;
        while (*p == ' ') ++p;
        const char* close_quote = strchr(p, '"');
        if (close_quote == nullptr) continue;
        char name[ZU_CONF_TEXT_SIZE];
        snprintf(name, sizeof(name), "%.*s", static_cast<int>(close_quote - p), p);
        // A cut name would read some other file, so a name too long for the buffer is a failure.
        char full[512];
        bool fits = name[0] == '/' || (name[0] == '~' && name[1] == '/')
                        ? FormatPath(full, sizeof(full), "%s%s", "", name)
                        : FormatPath(full, sizeof(full), "%s/%s", path, name);
        if (!fits || readconf_no_dir(full, conf, conf->num) != 1) {
            zu_writelog(ZU_LOG_WARNING, "[readconf] error: can't read conf[%s]", full);
        }
    }
    return 1;
}

int zu_getconfnstr(const zu_confdata_t* conf, const char* c_name, char* c_value, size_t n) {
    if (conf == nullptr || c_name == nullptr || c_value == nullptr) {
        zu_seterrno(ZU_ERR_PARAM);
        return 0;
    }
    const zu_confitem_t* item = FindItem(conf, c_name);
    if (item == nullptr) {
        if (n > 0) c_value[0] = '\0';
        return 0;
    }
    zu_strlcpy(c_value, item->value, n);
    return 1;
}

int zu_getconfint(const zu_confdata_t* conf, const char* c_name, int* c_value) {
    return GetNumber(conf, c_name, c_value, "%x", "%o", "%d");
}
int zu_getconfuint(const zu_confdata_t* conf, const char* c_name, unsigned int* c_value) {
    return GetNumber(conf, c_name, c_value, "%x", "%o", "%u");
}
int zu_getconfint64(const zu_confdata_t* conf, const char* c_name, long long* c_value) {
    return GetNumber(conf, c_name, c_value, "%llx", "%llo", "%lld");
}
int zu_getconfuint64(const zu_confdata_t* conf, const char* c_name, unsigned long long* c_value) {
    return GetNumber(conf, c_name, c_value, "%llx", "%llo", "%llu");
}
int zu_getconffloat(const zu_confdata_t* conf, const char* c_name, float* c_value) {
    char text[ZU_CONF_TEXT_SIZE];
    if (zu_getconfnstr(conf, c_name, text, sizeof(text)) != 1) return 0;
    *c_value = static_cast<float>(strtod(text, nullptr));
    return 1;
}

int zu_getconfnstr(zu_confdata_t* conf, const char* c_name, char* c_value, size_t n) {
    return zu_getconfnstr(static_cast<const zu_confdata_t*>(conf), c_name, c_value, n);
}
int zu_getconfint(zu_confdata_t* conf, const char* c_name, int* c_value) {
    return zu_getconfint(static_cast<const zu_confdata_t*>(conf), c_name, c_value);
}
int zu_getconfuint(zu_confdata_t* conf, const char* c_name, unsigned int* c_value) {
    return zu_getconfuint(static_cast<const zu_confdata_t*>(conf), c_name, c_value);
}
int zu_getconfint64(zu_confdata_t* conf, const char* c_name, long long* c_value) {
    return zu_getconfint64(static_cast<const zu_confdata_t*>(conf), c_name, c_value);
}
int zu_getconfuint64(zu_confdata_t* conf, const char* c_name, unsigned long long* c_value) {
    return zu_getconfuint64(static_cast<const zu_confdata_t*>(conf), c_name, c_value);
}
int zu_getconffloat(zu_confdata_t* conf, const char* c_name, float* c_value) {
    return zu_getconffloat(static_cast<const zu_confdata_t*>(conf), c_name, c_value);
}

int zu_modifyconfstr(zu_confdata_t* conf, const char* c_name, const char* c_value) {
    return ModifyText(conf, c_name, c_value);
}

#define ZU_NUMBER_TEXT(format, value) \
    char text[64];                    \
    snprintf(text, sizeof(text), format, value)

int zu_modifyconfint(zu_confdata_t* conf, const char* c_name, int c_value) {
    ZU_NUMBER_TEXT("%d", c_value);
    return ModifyNumber(conf, c_name, text);
}
int zu_modifyconfuint(zu_confdata_t* conf, const char* c_name, unsigned int c_value) {
    ZU_NUMBER_TEXT("%u", c_value);
    return ModifyNumber(conf, c_name, text);
}
int zu_modifyconfint64(zu_confdata_t* conf, const char* c_name, long long c_value) {
    ZU_NUMBER_TEXT("%lld", c_value);
    return ModifyNumber(conf, c_name, text);
}
int zu_modifyconfuint64(zu_confdata_t* conf, const char* c_name, unsigned long long c_value) {
    ZU_NUMBER_TEXT("%llu", c_value);
    return ModifyNumber(conf, c_name, text);
}
int zu_modifyconffloat(zu_confdata_t* conf, const char* c_name, float c_value) {
    char text[512];
    snprintf(text, sizeof(text), "%f", c_value);
    return ModifyNumber(conf, c_name, text);
}

int zu_addconfstr(zu_confdata_t* conf, const char* c_name, const char* c_value) {
    return addconf(conf, c_name, c_value, true);
}
int zu_addconfint(zu_confdata_t* conf, const char* c_name, int c_value) {
    ZU_NUMBER_TEXT("%d", c_value);
    return addconf(conf, c_name, text, false);
}
int zu_addconfuint(zu_confdata_t* conf, const char* c_name, unsigned int c_value) {
    ZU_NUMBER_TEXT("%u", c_value);
    return addconf(conf, c_name, text, false);
}
int zu_addconfint64(zu_confdata_t* conf, const char* c_name, long long c_value) {
    ZU_NUMBER_TEXT("%lld", c_value);
    return addconf(conf, c_name, text, false);
}
int zu_addconfuint64(zu_confdata_t* conf, const char* c_name, unsigned long long c_value) {
    ZU_NUMBER_TEXT("%llu", c_value);
    return addconf(conf, c_name, text, false);
}
int zu_addconffloat(zu_confdata_t* conf, const char* c_name, float c_value) {
    char text[512];
    snprintf(text, sizeof(text), "%f", c_value);
    return addconf(conf, c_name, text, false);
}

int zu_writeconf(const char* work_path, const char* fname, zu_confdata_t* conf) {
    if (work_path == nullptr || fname == nullptr || conf == nullptr) {
        zu_writelog(ZU_LOG_FATAL, "[writeconf] invalid param");
        return -1;
    }
    if (conf->num <= 0 || conf->num > conf->size) {
        zu_writelog(ZU_LOG_FATAL, "[writeconf] var's num (%d) size(%d) error", conf->num, conf->size);
        return -1;
    }
    char path[kPathSize];
    FILE* fp = FormatPath(path, sizeof(path), "%s/%s", work_path, fname) ? fopen(path, "w") : nullptr;
    if (fp == nullptr) {
        zu_writelog(ZU_LOG_FATAL, "[writeconf] fopen %s fail", path);
        return -1;
    }
    for (int i = 0; i < conf->num; ++i) {
        if (!IsOneWord(conf->item[i].name)) {
            zu_writelog(ZU_LOG_FATAL, "[writeconf] var's name (%s) error", conf->item[i].name);
            continue;
        }
        fprintf(fp, "%s : %s\n", conf->item[i].name, conf->item[i].value);
    }
    fclose(fp);
    return 1;
}

int zu_writenum_init(const char* work_path, const char* fname) {
    if (work_path == nullptr || fname == nullptr) return -1;
    char path[kPathSize];
    FILE* fp = FormatPath(path, sizeof(path), "%s/%s.n", work_path, fname) ? fopen(path, "w") : nullptr;
    if (fp == nullptr) return -1;
    fclose(fp);
    return 1;
}

int zu_writenum_oneint(const char* work_path, const char* fname, const char* vname, int value) {
    ZU_NUMBER_TEXT("%d", value);
    return WriteNumber(work_path, fname, vname, text);
}
int zu_writenum_oneuint(const char* work_path, const char* fname, const char* vname, unsigned int value) {
    ZU_NUMBER_TEXT("%u", value);
    return WriteNumber(work_path, fname, vname, text);
}
int zu_writenum_oneint64(const char* work_path, const char* fname, const char* vname, long long value) {
    ZU_NUMBER_TEXT("%lld", value);
    return WriteNumber(work_path, fname, vname, text);
}
int zu_writenum_oneuint64(const char* work_path, const char* fname, const char* vname, unsigned long long value) {
    ZU_NUMBER_TEXT("%llu", value);
    return WriteNumber(work_path, fname, vname, text);
}
int zu_writenum_onefloat(const char* work_path, const char* fname, const char* vname, float value) {
    char text[512];
    snprintf(text, sizeof(text), "%f", value);
    return WriteNumber(work_path, fname, vname, text);
}

int zu_kreadnum_oneint(const char* work_path, const char* fname, const char* vname, int* pvalue) {
    return ReadNumber<int>(work_path, fname, vname, pvalue, zu_getconfint);
}
int zu_kreadnum_oneuint(const char* work_path, const char* fname, const char* vname, unsigned int* pvalue) {
    return ReadNumber<unsigned int>(work_path, fname, vname, pvalue, zu_getconfuint);
}
int zu_kreadnum_oneint64(const char* work_path, const char* fname, const char* vname, long long* pvalue) {
    return ReadNumber<long long>(work_path, fname, vname, pvalue, zu_getconfint64);
}
int zu_kreadnum_oneuint64(const char* work_path, const char* fname, const char* vname, unsigned long long* pvalue) {
    return ReadNumber<unsigned long long>(work_path, fname, vname, pvalue, zu_getconfuint64);
}
int zu_kreadnum_onefloat(const char* work_path, const char* fname, const char* vname, float* pvalue) {
    return ReadNumber<float>(work_path, fname, vname, pvalue, zu_getconffloat);
}
