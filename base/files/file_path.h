// base::FilePath: a POSIX path as a value.
//
// The path is a byte string with '/' as the only separator; there are no drive letters and no case
// folding. Nothing here touches the file system: every operation is pure text work, and every one
// that changes a path returns a new FilePath. A FilePath never holds a NUL byte: text is cut at
// its first NUL when it becomes a path or a component.
//
// A FilePath is a plain value: copy it freely; distinct objects may be used from distinct threads.

#pragma once

#include <stddef.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

class Pickle;
class PickleIterator;

class FilePath {
public:
    typedef std::string StringType;
    typedef StringType::value_type CharType;

    // "/", with its terminating NUL counted in kSeparatorsLength.
    static const CharType kSeparators[];
    static const size_t kSeparatorsLength;
    static const CharType kCurrentDirectory[];  // "."
    static const CharType kParentDirectory[];   // ".."
    static const CharType kExtensionSeparator;  // '.'

    FilePath();
    FilePath(const FilePath& that);
    // Keeps path up to its first NUL.
    explicit FilePath(const StringType& path);
    ~FilePath();
    FilePath& operator=(const FilePath& that);

    bool operator==(const FilePath& that) const { return path_ == that.path_; }
    bool operator!=(const FilePath& that) const { return path_ != that.path_; }
    // Byte order, so FilePath can key ordered containers.
    bool operator<(const FilePath& that) const { return path_ < that.path_; }

    const StringType& value() const { return path_; }
    bool empty() const { return path_.empty(); }
    void clear() { path_.clear(); }

    static bool IsSeparator(CharType character) { return character == '/'; }

    // The components from the root down: "/a/b" gives "/", "a", "b"; "a/b" gives "a", "b";
    // "//a" gives "//", "a". An empty path gives nothing.
    void GetComponents(std::vector<StringType>* components) const;

    // True when this path is a proper ancestor of child by whole components: "/a" is the parent
    // of "/a/b" but neither of "/a" nor of "/ab".
    bool IsParent(const FilePath& child) const;

    // When this path is a proper ancestor of child (as IsParent), appends to *path (if not null)
    // the components of child below this path and returns true; else returns false and leaves
    // *path alone.
    bool AppendRelativePath(const FilePath& child, FilePath* path) const;

    // The path without its last component, trailing separators ignored: "a/b/" gives "a", "a"
    // gives ".", "/a" gives "/", and "//" (two leading separators) is kept whole.
    FilePath DirName() const;

    // The last component, trailing separators ignored: "a/b/" gives "b"; "/" and "//" are their
    // own base name; an empty path gives an empty path.
    FilePath BaseName() const;

    // The extension of BaseName() with its leading dot, or empty. Extension() knows the double
    // extensions ".tar.gz", ".tar.z", ".tar.bz2" (any first part of 1 to 4 characters) and
    // ".user.js", ignoring ASCII case; FinalExtension() looks at the last dot only. A leading dot
    // counts (".profile" is an extension); "." and ".." have none.
    StringType Extension() const;
    StringType FinalExtension() const;

    // The path cut before the extension's dot; unchanged when there is no extension.
    FilePath RemoveExtension() const;
    FilePath RemoveFinalExtension() const;

    // "f.tar.gz" with suffix "-new" gives "f-new.tar.gz". An empty suffix gives the path unchanged;
    // a base name that is empty, "." or ".." gives an empty path.
    FilePath InsertBeforeExtension(const StringType& suffix) const;
    FilePath InsertBeforeExtensionASCII(const StringPiece& suffix) const;

    // Appends extension, adding a '.' when neither side brings one. An empty extension or "."
    // gives the path unchanged; a base name that is empty, "." or ".." gives an empty path.
    FilePath AddExtension(const StringType& extension) const;

    // Replaces Extension() with extension (removes it for an empty extension or "."); a base name
    // that is empty, "." or ".." gives an empty path.
    FilePath ReplaceExtension(const StringType& extension) const;

    // Extension() equals extension (with its dot), ignoring ASCII case.
    bool MatchesExtension(const StringType& extension) const;

    // This path followed by component (cut at its first NUL), joined by exactly one separator
    // added where needed. "." followed by c is c itself; an empty component adds nothing but may
    // strip trailing separators. Callers must not pass an absolute component.
    FilePath Append(const StringType& component) const;
    FilePath Append(const FilePath& component) const;
    FilePath AppendASCII(const StringPiece& component) const;

    // Whether the first byte is a separator.
    bool IsAbsolute() const;

    bool EndsWithSeparator() const;
    // The path with one separator at its end; an empty path stays empty.
    FilePath AsEndingWithSeparator() const;
    // Trailing separators removed, keeping a root "/" and a path of exactly two leading
    // separators ("//").
    FilePath StripTrailingSeparators() const;

    // True when some component, after dropping spaces, tabs, CR and LF, is made of dots only and
    // holds "..": such paths may climb out of a directory they were meant to stay in.
    bool ReferencesParent() const;

    // The path itself when every byte is ASCII, else an empty string.
    std::string MaybeAsASCII() const;

    // The path read as text of the process's locale and converted; bytes the locale cannot read
    // give an empty result.
    std::string AsUTF8Unsafe() const;
    string16 AsUTF16Unsafe() const;
    string16 LossyDisplayName() const;
    static FilePath FromUTF8Unsafe(const std::string& utf8);
    static FilePath FromUTF16Unsafe(const string16& utf16);

    // Serialisation of the path as one string item. Defined beside the pickle itself, so that
    // code which never pickles a path does not link the pickle.
    void WriteToPickle(Pickle* pickle) const;
    // False, leaving this path alone, when no string can be read or the string holds a NUL.
    bool ReadFromPickle(PickleIterator* iter);

    // There is one separator only, so these return a copy.
    FilePath NormalizePathSeparators() const;
    FilePath NormalizePathSeparatorsTo(CharType separator) const;

    // strcasecmp of the two paths reduced to -1, 0 or 1.
    static int CompareIgnoreCase(const StringType& string1, const StringType& string2);
    static bool CompareEqualIgnoreCase(const StringType& string1, const StringType& string2) {
        return CompareIgnoreCase(string1, string2) == 0;
    }
    static bool CompareLessIgnoreCase(const StringType& string1, const StringType& string2) {
        return CompareIgnoreCase(string1, string2) < 0;
    }

private:
    void StripTrailingSeparatorsInternal();

    StringType path_;
};

// Writes the path's bytes, for test failure messages.
void PrintTo(const FilePath& path, std::ostream* out);

}  // namespace base
