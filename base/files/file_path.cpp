#include "base/files/file_path.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <ostream>

#include "base/strings/string_util.h"
#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

typedef FilePath::StringType StringType;

const FilePath::CharType FilePath::kSeparators[] = "/";
const size_t FilePath::kSeparatorsLength = sizeof(kSeparators);
const FilePath::CharType FilePath::kCurrentDirectory[] = ".";
const FilePath::CharType FilePath::kParentDirectory[] = "..";
const FilePath::CharType FilePath::kExtensionSeparator = '.';

namespace {

// Second parts of the double extensions like ".tar.gz": the first part may be any 1 to 4
// characters.
const char* const kCommonDoubleExtensionSuffixes[] = {"gz", "z", "bz2"};
// Double extensions recognised whole.
const char* const kCommonDoubleExtensions[] = {"user.js"};

const StringType::size_type npos = StringType::npos;

StringType CutAtNul(const StringType& text) {
    const StringType::size_type nul = text.find('\0');
    return nul == npos ? text : text.substr(0, nul);
}

bool IsEmptyOrSpecialCase(const StringType& path) {
    return path.empty() || path == FilePath::kCurrentDirectory ||
           path == FilePath::kParentDirectory;
}

bool EqualsIgnoringASCIICase(const StringType& text, StringType::size_type start,
                             const char* lower_case) {
    return LowerCaseEqualsASCII(text.data() + start, text.data() + text.size(), lower_case);
}

// The position of the final dot, or npos; "." and ".." have none.
StringType::size_type FinalExtensionSeparatorPosition(const StringType& path) {
    if (path == FilePath::kCurrentDirectory || path == FilePath::kParentDirectory) {
        return npos;
    }
    return path.rfind(FilePath::kExtensionSeparator);
}

// The position of the dot that starts the extension, double extensions included, or npos.
StringType::size_type ExtensionSeparatorPosition(const StringType& path) {
    const StringType::size_type last_dot = FinalExtensionSeparatorPosition(path);
    if (last_dot == npos || last_dot == 0) {
        return last_dot;
    }
    const StringType::size_type penultimate_dot =
        path.rfind(FilePath::kExtensionSeparator, last_dot - 1);
    const StringType::size_type last_separator =
        path.find_last_of(FilePath::kSeparators, last_dot - 1, FilePath::kSeparatorsLength - 1);
    if (penultimate_dot == npos ||
        (last_separator != npos && penultimate_dot < last_separator)) {
        return last_dot;
    }
    for (const char* double_extension : kCommonDoubleExtensions) {
        if (EqualsIgnoringASCIICase(path, penultimate_dot + 1, double_extension)) {
            return penultimate_dot;
        }
    }
    for (const char* suffix : kCommonDoubleExtensionSuffixes) {
        if (EqualsIgnoringASCIICase(path, last_dot + 1, suffix)) {
            const StringType::size_type first_part_end = last_dot - penultimate_dot;
            if (first_part_end > 1 && first_part_end <= 5) {
                return penultimate_dot;
            }
        }
    }
    return last_dot;
}

bool AreAllSeparators(const StringType& input) {
    for (char c : input) {
        if (!FilePath::IsSeparator(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

FilePath::FilePath() {}

FilePath::FilePath(const FilePath& that) : path_(that.path_) {}

FilePath::FilePath(const StringType& path) : path_(CutAtNul(path)) {}

FilePath::~FilePath() {}

FilePath& FilePath::operator=(const FilePath& that) {
    path_ = that.path_;
    return *this;
}

void FilePath::GetComponents(std::vector<StringType>* components) const {
    components->clear();
    if (path_.empty()) {
        return;
    }
    std::vector<StringType> found;
    FilePath current = *this;
    FilePath parent = current.DirName();
    while (current != parent) {
        FilePath base = current.BaseName();
        if (!AreAllSeparators(base.path_)) {
            found.push_back(base.path_);
        }
        current = parent;
        parent = current.DirName();
    }
    // What is left is a root ("/" or "//") or ".", which is no component.
    FilePath base = current.BaseName();
    if (!base.path_.empty() && base.path_ != kCurrentDirectory) {
        found.push_back(base.path_);
    }
    components->assign(found.rbegin(), found.rend());
}

bool FilePath::IsParent(const FilePath& child) const {
    return AppendRelativePath(child, nullptr);
}

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
    std::vector<StringType> parent_components;
    std::vector<StringType> child_components;
    GetComponents(&parent_components);
    child.GetComponents(&child_components);
    if (parent_components.empty() || parent_components.size() >= child_components.size()) {
        return false;
    }
    if (!std::equal(parent_components.begin(), parent_components.end(),
                    child_components.begin())) {
        return false;
    }
    if (path != nullptr) {
        for (size_t i = parent_components.size(); i < child_components.size(); ++i) {
            *path = path->Append(child_components[i]);
        }
    }
    return true;
}

FilePath FilePath::DirName() const {
    FilePath new_path(*this);
    new_path.StripTrailingSeparatorsInternal();
    const StringType::size_type last_separator =
        new_path.path_.find_last_of(kSeparators, npos, kSeparatorsLength - 1);
    if (last_separator == npos) {
        new_path.path_.clear();
    } else if (last_separator == 0) {
        new_path.path_.resize(1);
    } else if (last_separator == 1 && IsSeparator(new_path.path_[0])) {
        // Two leading separators may name a different root than one, so they stay.
        new_path.path_.resize(2);
    } else {
        new_path.path_.resize(last_separator);
    }
    new_path.StripTrailingSeparatorsInternal();
    if (new_path.path_.empty()) {
        new_path.path_ = kCurrentDirectory;
    }
    return new_path;
}

FilePath FilePath::BaseName() const {
    FilePath new_path(*this);
    new_path.StripTrailingSeparatorsInternal();
    const StringType::size_type last_separator =
        new_path.path_.find_last_of(kSeparators, npos, kSeparatorsLength - 1);
    if (last_separator != npos && last_separator < new_path.path_.size() - 1) {
        new_path.path_.erase(0, last_separator + 1);
    }
    return new_path;
}

StringType FilePath::Extension() const {
    const FilePath base(BaseName());
    const StringType::size_type dot = ExtensionSeparatorPosition(base.path_);
    return dot == npos ? StringType() : base.path_.substr(dot);
}

StringType FilePath::FinalExtension() const {
    const FilePath base(BaseName());
    const StringType::size_type dot = FinalExtensionSeparatorPosition(base.path_);
    return dot == npos ? StringType() : base.path_.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
    if (Extension().empty()) {
        return *this;
    }
    const StringType::size_type dot = ExtensionSeparatorPosition(path_);
    return dot == npos ? *this : FilePath(path_.substr(0, dot));
}

FilePath FilePath::RemoveFinalExtension() const {
    if (FinalExtension().empty()) {
        return *this;
    }
    const StringType::size_type dot = FinalExtensionSeparatorPosition(path_);
    return dot == npos ? *this : FilePath(path_.substr(0, dot));
}

FilePath FilePath::InsertBeforeExtension(const StringType& suffix) const {
    if (suffix.empty()) {
        return *this;
    }
    if (IsEmptyOrSpecialCase(BaseName().path_)) {
        return FilePath();
    }
    StringType result = RemoveExtension().path_;
    result.append(suffix);
    result.append(Extension());
    return FilePath(result);
}

FilePath FilePath::InsertBeforeExtensionASCII(const StringPiece& suffix) const {
    return InsertBeforeExtension(suffix.as_string());
}

FilePath FilePath::AddExtension(const StringType& extension) const {
    if (IsEmptyOrSpecialCase(BaseName().path_)) {
        return FilePath();
    }
    if (extension.empty() || extension == StringType(1, kExtensionSeparator)) {
        return *this;
    }
    StringType result = path_;
    if (extension[0] != kExtensionSeparator && result.back() != kExtensionSeparator) {
        result.push_back(kExtensionSeparator);
    }
    result.append(extension);
    return FilePath(result);
}

FilePath FilePath::ReplaceExtension(const StringType& extension) const {
    if (IsEmptyOrSpecialCase(BaseName().path_)) {
        return FilePath();
    }
    FilePath without_extension = RemoveExtension();
    if (extension.empty() || extension == StringType(1, kExtensionSeparator)) {
        return without_extension;
    }
    StringType result = without_extension.path_;
    if (extension[0] != kExtensionSeparator) {
        result.push_back(kExtensionSeparator);
    }
    result.append(extension);
    return FilePath(result);
}

bool FilePath::MatchesExtension(const StringType& extension) const {
    const StringType current = Extension();
    return current.size() == extension.size() && CompareEqualIgnoreCase(current, extension);
}

FilePath FilePath::Append(const StringType& component) const {
    const StringType appended = CutAtNul(component);
    if (path_ == kCurrentDirectory) {
        return FilePath(appended);
    }
    FilePath new_path(*this);
    new_path.StripTrailingSeparatorsInternal();
    if (!appended.empty() && !new_path.path_.empty() && !IsSeparator(new_path.path_.back())) {
        new_path.path_.push_back(kSeparators[0]);
    }
    new_path.path_.append(appended);
    return new_path;
}

FilePath FilePath::Append(const FilePath& component) const { return Append(component.path_); }

FilePath FilePath::AppendASCII(const StringPiece& component) const {
    return Append(component.as_string());
}

bool FilePath::IsAbsolute() const { return !path_.empty() && IsSeparator(path_[0]); }

bool FilePath::EndsWithSeparator() const { return !path_.empty() && IsSeparator(path_.back()); }

FilePath FilePath::AsEndingWithSeparator() const {
    if (empty() || EndsWithSeparator()) {
        return *this;
    }
    FilePath result(*this);
    result.path_.push_back(kSeparators[0]);
    return result;
}

FilePath FilePath::StripTrailingSeparators() const {
    FilePath new_path(*this);
    new_path.StripTrailingSeparatorsInternal();
    return new_path;
}

bool FilePath::ReferencesParent() const {
    std::vector<StringType> components;
    GetComponents(&components);
    for (const StringType& component : components) {
        // Some systems ignore surrounding blanks and trailing dots in names, so "... " can act
        // as "..": any component of dots and blanks that holds ".." counts.
        if (component.find_first_not_of(". \n\r\t") == npos &&
            component.find(kParentDirectory) != npos) {
            return true;
        }
    }
    return false;
}

std::string FilePath::MaybeAsASCII() const {
    return IsStringASCII(path_) ? path_ : std::string();
}

std::string FilePath::AsUTF8Unsafe() const { return WideToUTF8(SysNativeMBToWide(path_)); }

string16 FilePath::AsUTF16Unsafe() const { return WideToUTF16(SysNativeMBToWide(path_)); }

string16 FilePath::LossyDisplayName() const { return AsUTF16Unsafe(); }

FilePath FilePath::FromUTF8Unsafe(const std::string& utf8) {
    return FilePath(SysWideToNativeMB(UTF8ToWide(utf8)));
}

FilePath FilePath::FromUTF16Unsafe(const string16& utf16) {
    return FilePath(SysWideToNativeMB(UTF16ToWide(utf16)));
}

FilePath FilePath::NormalizePathSeparators() const { return *this; }

FilePath FilePath::NormalizePathSeparatorsTo(CharType separator) const { return *this; }

int FilePath::CompareIgnoreCase(const StringType& string1, const StringType& string2) {
    const int result = strcasecmp(string1.c_str(), string2.c_str());
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

void FilePath::StripTrailingSeparatorsInternal() {
    if (path_.size() < 2) {
        return;
    }
    // Walks down from the end; a path of exactly two leading separators keeps both, while a
    // longer run at the start collapses to one.
    StringType::size_type last_stripped = npos;
    for (StringType::size_type pos = path_.size(); pos > 1 && IsSeparator(path_[pos - 1]);
         --pos) {
        if (pos != 2 || last_stripped == 3 || !IsSeparator(path_[0])) {
            path_.resize(pos - 1);
            last_stripped = pos;
        }
    }
}

void PrintTo(const FilePath& path, std::ostream* out) { *out << path.value(); }

}  // namespace base
