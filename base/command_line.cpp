#include "base/command_line.h"

#include "base/strings/string_split.h"
#include "base/strings/string_util.h"

namespace base {
namespace {

const char* const kSwitchPrefixes[] = {"--", "-"};
const char kSwitchTerminator[] = "--";
const char kSwitchValueSeparator[] = "=";

size_t GetSwitchPrefixLength(const CommandLine::StringType& string) {
    for (const char* prefix : kSwitchPrefixes) {
        const CommandLine::StringType prefix_string(prefix);
        if (string.compare(0, prefix_string.length(), prefix_string) == 0) {
            return prefix_string.length();
        }
    }
    return 0;
}

// Splits a switch into its name (prefix included) and value; false for a word that is none.
bool IsSwitch(const CommandLine::StringType& string, CommandLine::StringType* switch_string,
              CommandLine::StringType* switch_value) {
    switch_string->clear();
    switch_value->clear();
    const size_t prefix_length = GetSwitchPrefixLength(string);
    if (prefix_length == 0 || prefix_length == string.length()) {
        return false;
    }
    const size_t equals_position = string.find(kSwitchValueSeparator);
    *switch_string = string.substr(0, equals_position);
    if (equals_position != CommandLine::StringType::npos) {
        *switch_value = string.substr(equals_position + 1);
    }
    return true;
}

CommandLine::StringType TrimAll(const CommandLine::StringType& text) {
    CommandLine::StringType trimmed;
    TrimWhitespace(text, TRIM_ALL, &trimmed);
    return trimmed;
}

}  // namespace

CommandLine* CommandLine::current_process_commandline_ = nullptr;

CommandLine::CommandLine(NoProgram) : argv_(1), begin_args_(1) {}

CommandLine::CommandLine(const FilePath& program) : argv_(1), begin_args_(1) {
    SetProgram(program);
}

CommandLine::CommandLine(int argc, const char* const* argv) : argv_(1), begin_args_(1) {
    InitFromArgv(argc, argv);
}

CommandLine::CommandLine(const StringVector& argv) : argv_(1), begin_args_(1) {
    InitFromArgv(argv);
}

bool CommandLine::Init(int argc, const char* const* argv) {
    if (current_process_commandline_ != nullptr) {
        return false;
    }
    current_process_commandline_ = new CommandLine(NO_PROGRAM);
    current_process_commandline_->InitFromArgv(argc, argv);
    return true;
}

void CommandLine::Reset() {
    delete current_process_commandline_;
    current_process_commandline_ = nullptr;
}

CommandLine* CommandLine::ForCurrentProcess() { return current_process_commandline_; }

bool CommandLine::InitializedForCurrentProcess() { return current_process_commandline_ != nullptr; }

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
    StringVector new_argv;
    for (int i = 0; i < argc; ++i) {
        new_argv.push_back(argv[i]);
    }
    InitFromArgv(new_argv);
}

void CommandLine::InitFromArgv(const StringVector& argv) {
    argv_ = StringVector(1);
    switches_.clear();
    begin_args_ = 1;
    SetProgram(argv.empty() ? FilePath() : FilePath(argv[0]));
    AppendSwitchesAndArguments(argv);
}

FilePath CommandLine::GetProgram() const { return FilePath(argv_[0]); }

void CommandLine::SetProgram(const FilePath& program) { argv_[0] = TrimAll(program.value()); }

bool CommandLine::HasSwitch(const std::string& switch_string) const {
    return switches_.find(switch_string) != switches_.end();
}

CommandLine::StringType CommandLine::GetSwitchValueNative(const std::string& switch_string) const {
    const SwitchMap::const_iterator result = switches_.find(switch_string);
    return result == switches_.end() ? StringType() : result->second;
}

std::string CommandLine::GetSwitchValueASCII(const std::string& switch_string) const {
    const StringType value = GetSwitchValueNative(switch_string);
    return IsStringASCII(value) ? value : std::string();
}

FilePath CommandLine::GetSwitchValuePath(const std::string& switch_string) const {
    return FilePath(GetSwitchValueNative(switch_string));
}

void CommandLine::AppendSwitchNative(const std::string& switch_string, const StringType& value) {
    const size_t prefix_length = GetSwitchPrefixLength(switch_string);
    switches_[switch_string.substr(prefix_length)] = value;
    StringType combined_switch_string(switch_string);
    if (prefix_length == 0) {
        combined_switch_string = kSwitchPrefixes[0] + combined_switch_string;
    }
    if (!value.empty()) {
        combined_switch_string += kSwitchValueSeparator + value;
    }
    argv_.insert(argv_.begin() + begin_args_++, combined_switch_string);
}

void CommandLine::AppendSwitch(const std::string& switch_string) {
    AppendSwitchNative(switch_string, StringType());
}

void CommandLine::AppendSwitchASCII(const std::string& switch_string,
                                    const std::string& value_string) {
    AppendSwitchNative(switch_string, value_string);
}

void CommandLine::AppendSwitchPath(const std::string& switch_string, const FilePath& path) {
    AppendSwitchNative(switch_string, path.value());
}

void CommandLine::CopySwitchesFrom(const CommandLine& source, const char* const switches[],
                                   size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (source.HasSwitch(switches[i])) {
            AppendSwitchNative(switches[i], source.GetSwitchValueNative(switches[i]));
        }
    }
}

void CommandLine::AppendArgNative(const StringType& value) { argv_.push_back(value); }

void CommandLine::AppendArg(const std::string& value) { AppendArgNative(value); }

void CommandLine::AppendArgPath(const FilePath& path) { AppendArgNative(path.value()); }

void CommandLine::AppendArguments(const CommandLine& other, bool include_program) {
    if (include_program) {
        SetProgram(other.GetProgram());
    }
    AppendSwitchesAndArguments(other.argv());
}

void CommandLine::AppendSwitchesAndArguments(const StringVector& argv) {
    bool parse_switches = true;
    for (size_t i = 1; i < argv.size(); ++i) {
        const StringType arg = TrimAll(argv[i]);
        StringType switch_string;
        StringType switch_value;
        parse_switches &= (arg != kSwitchTerminator);
        if (parse_switches && IsSwitch(arg, &switch_string, &switch_value)) {
            AppendSwitchNative(switch_string, switch_value);
        } else {
            AppendArgNative(arg);
        }
    }
}

CommandLine::StringVector CommandLine::GetArgs() const {
    StringVector args(argv_.begin() + begin_args_, argv_.end());
    for (StringVector::iterator it = args.begin(); it != args.end(); ++it) {
        if (*it == kSwitchTerminator) {
            args.erase(it);
            break;
        }
    }
    return args;
}

CommandLine::StringType CommandLine::GetArgumentsString() const {
    StringType params;
    bool parse_switches = true;
    for (size_t i = 1; i < argv_.size(); ++i) {
        const StringType& arg = argv_[i];
        StringType switch_string;
        StringType switch_value;
        parse_switches &= (arg != kSwitchTerminator);
        if (i > 1) {
            params += ' ';
        }
        if (parse_switches && IsSwitch(arg, &switch_string, &switch_value)) {
            params += switch_string;
            if (!switch_value.empty()) {
                params += kSwitchValueSeparator + switch_value;
            }
        } else {
            params += arg;
        }
    }
    return params;
}

CommandLine::StringType CommandLine::GetCommandLineString() const {
    StringType string(argv_[0]);
    const StringType params(GetArgumentsString());
    if (!params.empty()) {
        string += ' ' + params;
    }
    return string;
}

void CommandLine::PrependWrapper(const StringType& wrapper) {
    if (wrapper.empty()) {
        return;
    }
    StringVector wrapper_argv;
    SplitString(wrapper, ' ', &wrapper_argv);
    argv_.insert(argv_.begin(), wrapper_argv.begin(), wrapper_argv.end());
    begin_args_ += wrapper_argv.size();
}

}  // namespace base
