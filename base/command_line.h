// base::CommandLine: a POSIX command line of a program, switches with optional values and plain
// arguments, parsed from argv or built up; and the one instance that may be registered as the
// command line of the current process (the task tracking asks it for its "profiler-timing"
// switch; the mount client registers none).
//
// Switches are "--name=value", "--name", "-name": the name is what follows the prefix up to the
// first "="; a later value of the same name wins. A lone "--" ends switch parsing: it and every
// word after it are plain arguments. In argv() switches always stand before the plain arguments.
// No quoting of any kind: GetCommandLineString() is for people, not for a shell. An instance is
// not locked; the process instance is set up once, before threads read it.

#pragma once

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace base {

class CommandLine {
public:
    typedef std::string StringType;
    typedef std::vector<StringType> StringVector;
    typedef std::map<std::string, StringType> SwitchMap;

    enum NoProgram { NO_PROGRAM };

    // An empty program, no switches.
    explicit CommandLine(NoProgram no_program);
    explicit CommandLine(const FilePath& program);
    CommandLine(int argc, const char* const* argv);
    explicit CommandLine(const StringVector& argv);

    // Creates the process instance from argc/argv; false (nothing changes) when it exists.
    static bool Init(int argc, const char* const* argv);
    // Destroys the process instance.
    static void Reset();
    // The process instance, or null when none was created.
    static CommandLine* ForCurrentProcess();
    static bool InitializedForCurrentProcess();

    // Starts over from argv: argv[0] is the program, the rest is parsed.
    void InitFromArgv(int argc, const char* const* argv);
    void InitFromArgv(const StringVector& argv);

    FilePath GetProgram() const;
    // Stores the program with leading and trailing whitespace removed.
    void SetProgram(const FilePath& program);

    const StringVector& argv() const { return argv_; }
    const SwitchMap& GetSwitches() const { return switches_; }

    // name is given without prefix and compared exactly.
    bool HasSwitch(const std::string& switch_string) const;
    // The value, or "" when the switch is missing.
    StringType GetSwitchValueNative(const std::string& switch_string) const;
    // The value when it is all ASCII, else "".
    std::string GetSwitchValueASCII(const std::string& switch_string) const;
    FilePath GetSwitchValuePath(const std::string& switch_string) const;

    // Adds a switch (a name without prefix gets "--"; "=value" when value is not empty) before the
    // plain arguments.
    void AppendSwitchNative(const std::string& switch_string, const StringType& value);
    void AppendSwitch(const std::string& switch_string);
    void AppendSwitchASCII(const std::string& switch_string, const std::string& value_string);
    void AppendSwitchPath(const std::string& switch_string, const FilePath& path);
    // Copies the switches of source named in switches[0..count-1] that source has.
    void CopySwitchesFrom(const CommandLine& source, const char* const switches[], size_t count);

    // Appends a plain argument, taken as it is.
    void AppendArgNative(const StringType& value);
    void AppendArg(const std::string& value);
    void AppendArgPath(const FilePath& path);
    // Parses other's words after its program into this one (and takes its program when asked).
    void AppendArguments(const CommandLine& other, bool include_program);

    // The plain arguments, without the first "--".
    StringVector GetArgs() const;
    // The words after the program joined by blanks, switches as name=value.
    StringType GetArgumentsString() const;
    // The program, a blank and the arguments string (no blank when that is empty).
    StringType GetCommandLineString() const;

    // Puts the blank-separated words of wrapper in front (the first becomes the program).
    void PrependWrapper(const StringType& wrapper);

private:
    void AppendSwitchesAndArguments(const StringVector& argv);

    StringVector argv_;
    SwitchMap switches_;
    size_t begin_args_;

    static CommandLine* current_process_commandline_;
};

}  // namespace base
