// zulib's command-line argument table: sorts the words of argv into single-letter options with
// optional values, long options with values and plain arguments, in one fixed-size record, and
// hands the values out on request.
//
//   zu_argu_stru_t* args = argument_init();
//   if (read_argument(args, argc, argv) == 0) {
//       char conf[256];
//       int size = sizeof(conf);
//       if (get_one_option(args, 'c', conf, &size) > 0) { ... }
//   }
//   argument_destroy(args);
//
// Sorting, word by word after the program name: a word beginning with "-" holds single-letter
// options up to its end or a further "-", after which the rest is a long option name ("--name");
// the word after a long option is its value, and so is the word after a group of exactly one
// letter ("-c file"); every other word is a plain argument. The record is not locked.

#pragma once

#define ZU_ARG_OPTION_NUM 20
#define ZU_ARG_COMPLEX_OPTION_NUM 10
#define ZU_ARG_BASE_NUM 10

struct arg_option_t {
    char t_out;          // 1 once the value was fetched
    char option;         // the letter
    char opt_cont[256];  // the value
};

struct muti_option_t {
    char t_out;
    char option[20];     // the name without the two dashes
    char opt_cont[256];
};

struct base_arg_t {
    char t_out;
    char b_argument[128];
};

struct Zu_argu_stru {
    int opt_num;   // single-letter options stored
    int cur_opt;   // single-letter options whose value was fetched
    arg_option_t option[ZU_ARG_OPTION_NUM];
    int mopt_num;  // long options stored
    int cur_mopt;  // long options whose value was fetched
    muti_option_t m_option[ZU_ARG_COMPLEX_OPTION_NUM];
    int arg_num;   // plain arguments stored
    int cur_arg;
    base_arg_t b_arg[ZU_ARG_BASE_NUM];
};
typedef Zu_argu_stru zu_argu_stru_t;

// A zero-filled record, or null when memory is short. Free it with argument_destroy (null is
// accepted).
zu_argu_stru_t* argument_init();
void argument_destroy(zu_argu_stru_t* arg);

// Sorts argv[1..argc-1] into the record. 0, or -1 after a message on standard output when a table
// overflows: a 20th letter ("ARG_ERROR: two many option parameters 20 have been inputed."), an
// 11th long option ("ARG_ERROR: two many complex parameters 11 have been inputed.") or a 10th
// plain argument ("ARG_ERROR: two many basic parameters 10 have been inputed."); what was stored
// before stays. Values are cut to 255 characters, long names to 19, plain arguments to 127.
int read_argument(zu_argu_stru_t* arg, int argc, char** argv);

// The value of the first option named so. No such option: 0, and the output (*opt_size bytes)
// cleared with *opt_size 0. Present without a value, or a null output: 1. A value that does not
// fit *opt_size bytes with its terminator: 0 with the first *opt_size - 1 characters. Otherwise
// the value is copied, *opt_size set to its length and the length returned.
int get_one_option(zu_argu_stru_t* arg, char option, char* opt_value, int* opt_size);
int get_one_complex_option(zu_argu_stru_t* arg, char* option, char* opt_value, int* opt_size);

// Plain argument number serial (from 0): its length, copied with *size set to it; 0 when serial
// is out of range, the argument is empty or does not fit *size bytes with its terminator (the
// output then holds "").
int get_base_argument(zu_argu_stru_t* arg, int serial, char* b_argument, int* size);
