// Renders an event into a text line by a pattern of '%' directives. Subclasses (the log sink's
// layout) override format() to write a line of their own.
//
// Directives: %A time with milliseconds, %D time, %H host name, %L level name, %N context pairs (by
// the context pattern: %K key, %V value), %P process name, %R message, %T thread id, %U
// milliseconds, %Y time by the class-wide format. Any other character after '%' writes nothing.
// Every rendered line ends with exactly one newline.
//
// Layouts are shared by appenders of all threads; format() only reads the layout. The class-wide
// time format is set before writers start.

#pragma once

#define MAXPATTERNSIZE 1024

namespace vexspace {

class Event;

class Layout {
public:
    Layout();
    virtual ~Layout();

    // Renders event into its render buffer. 0, or -1 when that buffer is smaller than 2 bytes.
    virtual int format(Event* event);
    // Renders event's context pairs into buf (size bytes). The length written.
    virtual int fmtpattern(Event* event, char* buf, int size);

    int setPattern(const char* pattern);
    int setPattern(const char* pattern, const char* ndc);
    int setNdcPattern(const char* ndc);
    // The class-wide format of "%Y" (cut to 127 characters). 0.
    static int setTimeFormat(const char* fmt);

protected:
    char _pattern[MAXPATTERNSIZE];      // "%L: %D:  %P * %T %R" for a new layout
    char _ndc_pattern[MAXPATTERNSIZE];  // "%K:%V," for a new layout
};

// The process-wide default layout, made on first request; vexlog_del_def_layout deletes it.
Layout* vexlog_get_def_layout();
void vexlog_del_def_layout();

}  // namespace vexspace
