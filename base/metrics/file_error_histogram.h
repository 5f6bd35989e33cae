// The statistics behind base::File's unknown error numbers: every errno that the file layer
// cannot map to a File::Error is counted in the sparse histogram
// "PlatformFile.UnknownErrors.Posix". base::File starts with this recorder installed.

#pragma once

namespace base {

class HistogramBase;

// File::UnknownErrorRecorder: thread-safe, logs nothing, keeps errno. The histogram is made once,
// on the first call; a value allocates its entry the first time it is seen, never again.
void RecordUnknownFileError(int os_error);

// The histogram the recorder counts into (made on first use).
HistogramBase* UnknownFileErrorHistogram();

}  // namespace base
