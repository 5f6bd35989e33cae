#include "zulib/zu_argument.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Copies at most size - 1 characters of text and terminates.
void CopyCut(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

// The value lookup shared by both option kinds; entry_value is the stored value.
int FetchValue(const char* entry_value, char* t_out, int* fetched_count, char* opt_value,
               int* opt_size) {
    const int length = static_cast<int>(strlen(entry_value));
    if (length == 0 || opt_value == nullptr || opt_size == nullptr) {
        return 1;
    }
    if (length >= *opt_size) {
        if (*opt_size > 0) {
            memset(opt_value, 0, *opt_size);
            memcpy(opt_value, entry_value, *opt_size - 1);
        }
        return 0;
    }
    memcpy(opt_value, entry_value, length + 1);
    *opt_size = length;
    if (*t_out == 0) {
        *t_out = 1;
        ++*fetched_count;
    }
    return length;
}

int NotFound(char* opt_value, int* opt_size) {
    if (opt_value != nullptr && opt_size != nullptr) {
        if (*opt_size > 0) {
            memset(opt_value, 0, *opt_size);
        }
        *opt_size = 0;
    }
    return 0;
}

}  // namespace

zu_argu_stru_t* argument_init() {
    return static_cast<zu_argu_stru_t*>(calloc(1, sizeof(zu_argu_stru_t)));
}

void argument_destroy(zu_argu_stru_t* arg) { free(arg); }

int read_argument(zu_argu_stru_t* arg, int argc, char** argv) {
    if (arg == nullptr || argv == nullptr) {
        return -1;
    }
    // What the word before was: a long option taking the next word, or a group of one letter.
    muti_option_t* value_of_long = nullptr;
    arg_option_t* value_of_letter = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word == nullptr) {
            continue;
        }
        if (word[0] == '-') {
            value_of_long = nullptr;
            value_of_letter = nullptr;
            int letters = 0;
            arg_option_t* last_letter = nullptr;
            const char* p = word + 1;
            for (; *p != '\0' && *p != '-'; ++p) {
                if (arg->opt_num + 1 >= ZU_ARG_OPTION_NUM) {
                    printf("ARG_ERROR: two many option parameters %d have been inputed.\n",
                           arg->opt_num + 1);
                    return -1;
                }
                last_letter = &arg->option[arg->opt_num++];
                last_letter->option = *p;
                ++letters;
            }
            if (*p == '-' && p[1] != '\0') {
                if (arg->mopt_num + 1 > ZU_ARG_COMPLEX_OPTION_NUM) {
                    printf("ARG_ERROR: two many complex parameters %d have been inputed.\n",
                           arg->mopt_num + 1);
                    return -1;
                }
                value_of_long = &arg->m_option[arg->mopt_num++];
                CopyCut(value_of_long->option, sizeof(value_of_long->option), p + 1);
            } else if (*p == '\0' && letters == 1) {
                value_of_letter = last_letter;
            }
            continue;
        }
        if (value_of_long != nullptr) {
            CopyCut(value_of_long->opt_cont, sizeof(value_of_long->opt_cont), word);
        } else if (value_of_letter != nullptr) {
            CopyCut(value_of_letter->opt_cont, sizeof(value_of_letter->opt_cont), word);
        } else {
            if (arg->arg_num + 1 >= ZU_ARG_BASE_NUM) {
                printf("ARG_ERROR: two many basic parameters %d have been inputed.\n",
                       arg->arg_num + 1);
                return -1;
            }
            base_arg_t& plain = arg->b_arg[arg->arg_num++];
            CopyCut(plain.b_argument, sizeof(plain.b_argument), word);
        }
        value_of_long = nullptr;
        value_of_letter = nullptr;
    }
    return 0;
}

int get_one_option(zu_argu_stru_t* arg, char option, char* opt_value, int* opt_size) {
    if (arg != nullptr) {
        for (int i = 0; i < arg->opt_num; ++i) {
            arg_option_t& entry = arg->option[i];
            if (entry.option == option) {
                return FetchValue(entry.opt_cont, &entry.t_out, &arg->cur_opt, opt_value,
                                  opt_size);
            }
        }
    }
    return NotFound(opt_value, opt_size);
}

int get_one_complex_option(zu_argu_stru_t* arg, char* option, char* opt_value, int* opt_size) {
    if (arg != nullptr && option != nullptr) {
        for (int i = 0; i < arg->mopt_num; ++i) {
            muti_option_t& entry = arg->m_option[i];
            if (strcmp(entry.option, option) == 0) {
                return FetchValue(entry.opt_cont, &entry.t_out, &arg->cur_mopt, opt_value,
                                  opt_size);
            }
        }
    }
    return NotFound(opt_value, opt_size);
}

int get_base_argument(zu_argu_stru_t* arg, int serial, char* b_argument, int* size) {
    if (arg == nullptr || b_argument == nullptr || size == nullptr || serial < 0 ||
        serial >= arg->arg_num) {
        return 0;
    }
    const base_arg_t& plain = arg->b_arg[serial];
    const int length = static_cast<int>(strlen(plain.b_argument));
    if (length == 0 || length >= *size) {
        if (*size > 0) {
            b_argument[0] = '\0';
        }
        return 0;
    }
    memcpy(b_argument, plain.b_argument, length + 1);
    *size = length;
    return length;
}
