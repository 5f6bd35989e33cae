#include "base/third_party/symbolize/demangle.h"

#include <stddef.h>

// A backtracking recursive-descent parser over the Itanium C++ ABI mangling grammar. Every rule
// takes the parser state, tries its production and, when that fails, puts the state back exactly
// as it found it: the output cursor included, so text written by an abandoned attempt is cut off
// again. The rules are named after the grammar's productions.

namespace google {
namespace {

struct AbbrevPair {
    const char* abbrev;
    const char* real_name;
    // For operators: how many operands the operator takes in an expression.
    int arity;
};

const AbbrevPair kOperatorList[] = {
    {"nw", "new", 0},     {"na", "new[]", 0},  {"dl", "delete", 1},   {"da", "delete[]", 1},
    {"ps", "+", 1},       {"ng", "-", 1},      {"ad", "&", 1},        {"de", "*", 1},
    {"co", "~", 1},       {"pl", "+", 2},      {"mi", "-", 2},        {"ml", "*", 2},
    {"dv", "/", 2},       {"rm", "%", 2},      {"an", "&", 2},        {"or", "|", 2},
    {"eo", "^", 2},       {"aS", "=", 2},      {"pL", "+=", 2},       {"mI", "-=", 2},
    {"mL", "*=", 2},      {"dV", "/=", 2},     {"rM", "%=", 2},       {"aN", "&=", 2},
    {"oR", "|=", 2},      {"eO", "^=", 2},     {"ls", "<<", 2},       {"rs", ">>", 2},
    {"lS", "<<=", 2},     {"rS", ">>=", 2},    {"eq", "==", 2},       {"ne", "!=", 2},
    {"lt", "<", 2},       {"gt", ">", 2},      {"le", "<=", 2},       {"ge", ">=", 2},
    {"nt", "!", 1},       {"aa", "&&", 2},     {"oo", "||", 2},       {"pp", "++", 1},
    {"mm", "--", 1},      {"cm", ",", 2},      {"pm", "->*", 2},      {"pt", "->", 2},
    {"cl", "()", 0},      {"ix", "[]", 2},     {"qu", "?", 3},        {"st", "sizeof", 0},
    {"sz", "sizeof", 1},  {nullptr, nullptr, 0},
};

const AbbrevPair kBuiltinTypeList[] = {
    {"v", "void", 0},          {"w", "wchar_t", 0},
    {"b", "bool", 0},          {"c", "char", 0},
    {"a", "signed char", 0},   {"h", "unsigned char", 0},
    {"s", "short", 0},         {"t", "unsigned short", 0},
    {"i", "int", 0},           {"j", "unsigned int", 0},
    {"l", "long", 0},          {"m", "unsigned long", 0},
    {"x", "long long", 0},     {"y", "unsigned long long", 0},
    {"n", "__int128", 0},      {"o", "unsigned __int128", 0},
    {"f", "float", 0},         {"d", "double", 0},
    {"e", "long double", 0},   {"g", "__float128", 0},
    {"z", "ellipsis", 0},      {nullptr, nullptr, 0},
};

// The two-letter built-in types that the compiler emits besides the one-letter ones.
const AbbrevPair kBuiltinDTypeList[] = {
    {"Dn", "decltype(nullptr)", 0}, {"Di", "char32_t", 0},       {"Ds", "char16_t", 0},
    {"Du", "char8_t", 0},           {"Da", "auto", 0},           {"Dc", "decltype(auto)", 0},
    {"Df", "decimal32", 0},         {"Dd", "decimal64", 0},      {"De", "decimal128", 0},
    {"Dh", "half", 0},              {nullptr, nullptr, 0},
};

const AbbrevPair kSubstitutionList[] = {
    {"St", "", 0},       {"Sa", "allocator", 0}, {"Sb", "basic_string", 0}, {"Ss", "string", 0},
    {"Si", "istream", 0}, {"So", "ostream", 0},  {"Sd", "iostream", 0},     {nullptr, nullptr, 0},
};

// Limits that keep a hostile or corrupt name from exhausting a signal handler's stack or running
// the backtracking for too long. Real symbols stay far below both.
constexpr int kMaxRecursionDepth = 256;
constexpr int kMaxSteps = 1 << 17;

struct Budget {
    int recursion_depth;
    int steps;
};

struct State {
    const char* mangled_cur;
    char* out_cur;
    const char* out_begin;
    const char* out_end;
    // The last identifier written to the output; constructors and destructors print it again.
    const char* prev_name;
    int prev_name_length;
    // Depth inside a nested name, -1 outside one: decides where "::" goes.
    short nest_level;
    bool append;
    bool overflowed;
    // Shared by every copy of the state, so backtracking does not refund it.
    Budget* budget;
};

// Counts one entry into a recursive rule for as long as it is alive.
class DepthGuard {
public:
    explicit DepthGuard(State* state) : budget_(state->budget) {
        ++budget_->recursion_depth;
        ++budget_->steps;
    }
    ~DepthGuard() { --budget_->recursion_depth; }
    bool IsTooComplex() const {
        return budget_->recursion_depth > kMaxRecursionDepth || budget_->steps > kMaxSteps;
    }

private:
    Budget* budget_;
};

// The process stays in the "C" locale, but these must not consult any locale at all.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StrPrefix(const char* str, const char* prefix) {
    size_t i = 0;
    while (prefix[i] != '\0' && str[i] == prefix[i]) {
        ++i;
    }
    return prefix[i] == '\0';
}

size_t StrLen(const char* str) {
    size_t length = 0;
    while (str[length] != '\0') {
        ++length;
    }
    return length;
}

// Whether str holds at least n characters before its NUL.
bool AtLeastNumCharsRemaining(const char* str, int n) {
    for (int i = 0; i < n; ++i) {
        if (str[i] == '\0') {
            return false;
        }
    }
    return true;
}

void InitState(State* state, const char* mangled, char* out, int out_size, Budget* budget) {
    state->mangled_cur = mangled;
    state->out_cur = out;
    state->out_begin = out;
    state->out_end = out + out_size;
    state->prev_name = nullptr;
    state->prev_name_length = -1;
    state->nest_level = -1;
    state->append = true;
    state->overflowed = false;
    state->budget = budget;
    budget->recursion_depth = 0;
    budget->steps = 0;
}

bool ParseOneCharToken(State* state, char token) {
    if (state->mangled_cur[0] == token) {
        ++state->mangled_cur;
        return true;
    }
    return false;
}

bool ParseTwoCharToken(State* state, const char* two_chars) {
    if (state->mangled_cur[0] == two_chars[0] && state->mangled_cur[1] == two_chars[1]) {
        state->mangled_cur += 2;
        return true;
    }
    return false;
}

bool ParseCharClass(State* state, const char* char_class) {
    if (state->mangled_cur[0] == '\0') {
        return false;
    }
    for (const char* p = char_class; *p != '\0'; ++p) {
        if (state->mangled_cur[0] == *p) {
            ++state->mangled_cur;
            return true;
        }
    }
    return false;
}

bool Optional(bool) { return true; }

typedef bool (*ParseFunction)(State*);

bool OneOrMore(ParseFunction parse, State* state) {
    if (!parse(state)) {
        return false;
    }
    while (parse(state)) {
    }
    return true;
}

bool ZeroOrMore(ParseFunction parse, State* state) {
    while (parse(state)) {
    }
    return true;
}

// Writes str[0, length) while a byte remains for the terminating NUL; sets `overflowed` when one
// does not. Each successful append leaves the output NUL-terminated.
void Append(State* state, const char* str, int length) {
    for (int i = 0; i < length; ++i) {
        if (state->out_cur + 1 < state->out_end) {
            *state->out_cur++ = str[i];
        } else {
            state->overflowed = true;
            break;
        }
    }
    if (!state->overflowed) {
        *state->out_cur = '\0';
    }
}

bool IsIdentifierStart(char c) { return IsAlpha(c) || c == '_'; }

bool MaybeAppendWithLength(State* state, const char* str, int length) {
    if (state->append && length > 0) {
        // Keeps "operator<" followed by "<>" from reading as "<<".
        if (str[0] == '<' && state->out_cur > state->out_begin && state->out_cur[-1] == '<') {
            Append(state, " ", 1);
        }
        if (IsIdentifierStart(str[0])) {
            state->prev_name = state->out_cur;
            state->prev_name_length = length;
        }
        Append(state, str, length);
    }
    return true;
}

bool MaybeAppend(State* state, const char* str) {
    return MaybeAppendWithLength(state, str, static_cast<int>(StrLen(str)));
}

bool EnterNestedName(State* state) {
    state->nest_level = 0;
    return true;
}

bool LeaveNestedName(State* state, short prev_value) {
    state->nest_level = prev_value;
    return true;
}

bool DisableAppend(State* state) {
    state->append = false;
    return true;
}

bool RestoreAppend(State* state, bool prev_value) {
    state->append = prev_value;
    return true;
}

void MaybeIncreaseNestLevel(State* state) {
    if (state->nest_level > -1) {
        ++state->nest_level;
    }
}

void MaybeAppendSeparator(State* state) {
    if (state->nest_level >= 1) {
        MaybeAppend(state, "::");
    }
}

void MaybeCancelLastSeparator(State* state) {
    if (state->nest_level >= 1 && state->append && state->out_cur >= state->out_begin + 2 &&
        state->out_cur[-2] == ':' && state->out_cur[-1] == ':') {
        state->out_cur -= 2;
        *state->out_cur = '\0';
    }
}

// Prints the last identifier again, as constructors and destructors name their class.
void AppendPreviousName(State* state) {
    if (state->prev_name == nullptr || state->prev_name_length <= 0) {
        return;
    }
    // An output cut short by an overflow may hold less of the name than was recorded.
    int available = static_cast<int>(state->out_cur - state->prev_name);
    int length = state->prev_name_length < available ? state->prev_name_length : available;
    MaybeAppendWithLength(state, state->prev_name, length);
}

bool IdentifierIsAnonymousNamespace(const char* str, int length) {
    static const char kAnonymousPrefix[] = "_GLOBAL__N_";
    const int prefix_length = static_cast<int>(sizeof(kAnonymousPrefix) - 1);
    return length > prefix_length && StrPrefix(str, kAnonymousPrefix);
}

bool ParseMangledName(State* state);
bool ParseEncoding(State* state);
bool ParseName(State* state);
bool ParseUnscopedName(State* state);
bool ParseUnscopedTemplateName(State* state);
bool ParseNestedName(State* state);
bool ParsePrefix(State* state);
bool ParseUnqualifiedName(State* state);
bool ParseAbiTags(State* state);
bool ParseSourceName(State* state);
bool ParseLocalSourceName(State* state);
bool ParseNumber(State* state, int* number_out);
bool ParseFloatNumber(State* state);
bool ParseSeqId(State* state);
bool ParseIdentifier(State* state, int length);
bool ParseOperatorName(State* state, int* arity);
bool ParseSpecialName(State* state);
bool ParseCallOffset(State* state);
bool ParseNVOffset(State* state);
bool ParseVOffset(State* state);
bool ParseCtorDtorName(State* state);
bool ParseType(State* state);
bool ParseCVQualifiers(State* state);
bool ParseBuiltinType(State* state);
bool ParseFunctionType(State* state);
bool ParseBareFunctionType(State* state);
bool ParseClassEnumType(State* state);
bool ParseArrayType(State* state);
bool ParsePointerToMemberType(State* state);
bool ParseTemplateParam(State* state);
bool ParseTemplateTemplateParam(State* state);
bool ParseTemplateArgs(State* state);
bool ParseTemplateArg(State* state);
bool ParseExpression(State* state);
bool ParseFunctionParam(State* state);
bool ParseExprPrimary(State* state);
bool ParseLocalName(State* state);
bool ParseDiscriminator(State* state);
bool ParseSubstitution(State* state);

// <mangled-name> ::= _Z <encoding>
bool ParseMangledName(State* state) {
    return ParseTwoCharToken(state, "_Z") && ParseEncoding(state);
}

// <encoding> ::= <(function) name> <bare-function-type>
//            ::= <(data) name>
//            ::= <special-name>
bool ParseEncoding(State* state) {
    DepthGuard guard(state);
    if (guard.IsTooComplex()) {
        return false;
    }
    State copy = *state;
    if (ParseName(state) && ParseBareFunctionType(state)) {
        return true;
    }
    *state = copy;
    if (ParseName(state) || ParseSpecialName(state)) {
        return true;
    }
    return false;
}

// <name> ::= <nested-name>
//        ::= <unscoped-template-name> <template-args>
//        ::= <unscoped-name>
//        ::= <local-name>
bool ParseName(State* state) {
    DepthGuard guard(state);
    if (guard.IsTooComplex()) {
        return false;
    }
    if (ParseNestedName(state) || ParseLocalName(state)) {
        return true;
    }
    State copy = *state;
    if (ParseUnscopedTemplateName(state) && ParseTemplateArgs(state)) {
        return true;
    }
    *state = copy;
    if (ParseUnscopedName(state)) {
        return true;
    }
    return false;
}

// <unscoped-name> ::= <unqualified-name>
//                 ::= St <unqualified-name>
bool ParseUnscopedName(State* state) {
    if (ParseUnqualifiedName(state)) {
        return true;
    }
    State copy = *state;
    if (ParseTwoCharToken(state, "St") && MaybeAppend(state, "std::") &&
        ParseUnqualifiedName(state)) {
        return true;
    }
    *state = copy;
    return false;
}

// <unscoped-template-name> ::= <unscoped-name>
//                          ::= <substitution>
bool ParseUnscopedTemplateName(State* state) {
    return ParseUnscopedName(state) || ParseSubstitution(state);
}

// <nested-name> ::= N [<CV-qualifiers>] [<ref-qualifier>] <prefix> <unqualified-name> E
//               ::= N [<CV-qualifiers>] [<ref-qualifier>] <template-prefix> <template-args> E
bool ParseNestedName(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'N') && EnterNestedName(state) &&
        Optional(ParseCVQualifiers(state)) && Optional(ParseCharClass(state, "RO")) &&
        ParsePrefix(state) && LeaveNestedName(state, copy.nest_level) &&
        ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;
    return false;
}

// Components are written with "::" before each one after the first; the separator written before
// the attempt that found no further component is taken back.
//
// <prefix> ::= <prefix> <unqualified-name>
//          ::= <template-prefix> <template-args>
//          ::= <template-param>
//          ::= <decltype>
//          ::= <substitution>
//          ::= # empty
bool ParsePrefix(State* state) {
    DepthGuard guard(state);
    if (guard.IsTooComplex()) {
        return false;
    }
    bool has_something = false;
    while (true) {
        MaybeAppendSeparator(state);
        if (ParseTemplateParam(state) || ParseSubstitution(state) || ParseUnscopedName(state)) {
            has_something = true;
            MaybeIncreaseNestLevel(state);
            continue;
        }
        MaybeCancelLastSeparator(state);
        if (has_something && ParseTemplateArgs(state)) {
            return ParsePrefix(state);
        }
        break;
    }
    return true;
}

// <unqualified-name> ::= <operator-name> [<abi-tags>]
//                    ::= <ctor-dtor-name> [<abi-tags>]
//                    ::= <source-name> [<abi-tags>]
//                    ::= <local-source-name> [<abi-tags>]
bool ParseUnqualifiedName(State* state) {
    int arity;
    if (ParseOperatorName(state, &arity) || ParseCtorDtorName(state) || ParseSourceName(state) ||
        ParseLocalSourceName(state)) {
        return ParseAbiTags(state);
    }
    return false;
}

// ABI tags ("B5cxx11" on names returning std::string) are consumed and not printed.
//
// <abi-tags> ::= <abi-tag>*
// <abi-tag>  ::= B <source-name>
bool ParseAbiTags(State* state) {
    while (true) {
        State copy = *state;
        bool prev_append = state->append;
        if (ParseOneCharToken(state, 'B') && DisableAppend(state) && ParseSourceName(state) &&
            RestoreAppend(state, prev_append)) {
            continue;
        }
        *state = copy;
        return true;
    }
}

// <source-name> ::= <positive length number> <identifier>
bool ParseSourceName(State* state) {
    State copy = *state;
    int length = -1;
    if (ParseNumber(state, &length) && length > 0 && ParseIdentifier(state, length)) {
        return true;
    }
    *state = copy;
    return false;
}

// <local-source-name> ::= L <source-name> [<discriminator>]
bool ParseLocalSourceName(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'L') && ParseSourceName(state) &&
        Optional(ParseDiscriminator(state))) {
        return true;
    }
    *state = copy;
    return false;
}

// <number> ::= [n] <non-negative decimal integer>
// A number too large for an int is refused rather than wrapped.
bool ParseNumber(State* state, int* number_out) {
    int sign = 1;
    const char* p = state->mangled_cur;
    if (*p == 'n') {
        sign = -1;
        ++p;
    }
    int number = 0;
    const char* digits_begin = p;
    for (; IsDigit(*p); ++p) {
        int digit = *p - '0';
        if (number > (2147483647 - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    if (p == digits_begin) {
        return false;
    }
    state->mangled_cur = p;
    if (number_out != nullptr) {
        *number_out = number * sign;
    }
    return true;
}

// Floating-point literals are written as lower-case hexadecimal digits.
bool ParseFloatNumber(State* state) {
    const char* p = state->mangled_cur;
    for (; IsDigit(*p) || (*p >= 'a' && *p <= 'f'); ++p) {
    }
    if (p == state->mangled_cur) {
        return false;
    }
    state->mangled_cur = p;
    return true;
}

// <seq-id> ::= <0-9A-Z>+
bool ParseSeqId(State* state) {
    const char* p = state->mangled_cur;
    for (; IsDigit(*p) || (*p >= 'A' && *p <= 'Z'); ++p) {
    }
    if (p == state->mangled_cur) {
        return false;
    }
    state->mangled_cur = p;
    return true;
}

// <identifier> ::= <unqualified source code identifier> (of the given length)
bool ParseIdentifier(State* state, int length) {
    if (length <= 0 || !AtLeastNumCharsRemaining(state->mangled_cur, length)) {
        return false;
    }
    if (IdentifierIsAnonymousNamespace(state->mangled_cur, length)) {
        MaybeAppend(state, "(anonymous namespace)");
    } else {
        MaybeAppendWithLength(state, state->mangled_cur, length);
    }
    state->mangled_cur += length;
    return true;
}

// <operator-name> ::= nw, and the other codes of kOperatorList
//                 ::= cv <type>  # (cast)
//                 ::= v <digit> <source-name>  # vendor extended operator
bool ParseOperatorName(State* state, int* arity) {
    if (!AtLeastNumCharsRemaining(state->mangled_cur, 2)) {
        return false;
    }
    State copy = *state;
    if (ParseTwoCharToken(state, "cv") && MaybeAppend(state, "operator ") && ParseType(state)) {
        *arity = 1;
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'v') && IsDigit(state->mangled_cur[0])) {
        *arity = state->mangled_cur[0] - '0';
        ++state->mangled_cur;
        if (ParseSourceName(state)) {
            return true;
        }
    }
    *state = copy;

    // Operator codes are a lower-case letter followed by a letter of either case.
    if (!IsLower(state->mangled_cur[0]) || !IsAlpha(state->mangled_cur[1])) {
        return false;
    }
    for (const AbbrevPair* p = kOperatorList; p->abbrev != nullptr; ++p) {
        if (state->mangled_cur[0] == p->abbrev[0] && state->mangled_cur[1] == p->abbrev[1]) {
            *arity = p->arity;
            MaybeAppend(state, "operator");
            if (IsLower(p->real_name[0])) {
                MaybeAppend(state, " ");
            }
            MaybeAppend(state, p->real_name);
            state->mangled_cur += 2;
            return true;
        }
    }
    return false;
}

// Special names print only the entity they describe.
//
// <special-name> ::= TV <type>  # virtual table
//                ::= TT <type>  # VTT
//                ::= TI <type>  # typeinfo structure
//                ::= TS <type>  # typeinfo name
//                ::= Tc <call-offset> <call-offset> <(base) encoding>
//                ::= GV <(object) name>  # guard variable
//                ::= T <call-offset> <(base) encoding>
//                ::= TC <type> <number> _ <type>  # construction virtual table
//                ::= TF <type>, TJ <type>
//                ::= GR <name> [<seq-id>] _  # reference temporary
//                ::= GA <encoding>  # transaction-safe entry
//                ::= Th <call-offset> <encoding>, Tv <call-offset> <encoding>
bool ParseSpecialName(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'T') && ParseCharClass(state, "VTIS") && ParseType(state)) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "Tc") && ParseCallOffset(state) && ParseCallOffset(state) &&
        ParseEncoding(state)) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "GV") && ParseName(state)) {
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'T') && ParseCallOffset(state) && ParseEncoding(state)) {
        return true;
    }
    *state = copy;

    bool prev_append = state->append;
    if (ParseTwoCharToken(state, "TC") && ParseType(state) && ParseNumber(state, nullptr) &&
        ParseOneCharToken(state, '_') && DisableAppend(state) && ParseType(state)) {
        RestoreAppend(state, prev_append);
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'T') && ParseCharClass(state, "FJ") && ParseType(state)) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "GR") && ParseName(state) && Optional(ParseSeqId(state)) &&
        Optional(ParseOneCharToken(state, '_'))) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "GA") && ParseEncoding(state)) {
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'T') && ParseCharClass(state, "hv") && ParseCallOffset(state) &&
        ParseEncoding(state)) {
        return true;
    }
    *state = copy;
    return false;
}

// <call-offset> ::= h <nv-offset> _
//               ::= v <v-offset> _
bool ParseCallOffset(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'h') && ParseNVOffset(state) && ParseOneCharToken(state, '_')) {
        return true;
    }
    *state = copy;
    if (ParseOneCharToken(state, 'v') && ParseVOffset(state) && ParseOneCharToken(state, '_')) {
        return true;
    }
    *state = copy;
    return false;
}

// <nv-offset> ::= <(offset) number>
bool ParseNVOffset(State* state) { return ParseNumber(state, nullptr); }

// <v-offset> ::= <(offset) number> _ <(virtual offset) number>
bool ParseVOffset(State* state) {
    State copy = *state;
    if (ParseNumber(state, nullptr) && ParseOneCharToken(state, '_') &&
        ParseNumber(state, nullptr)) {
        return true;
    }
    *state = copy;
    return false;
}

// <ctor-dtor-name> ::= C1 | C2 | C3
//                  ::= D0 | D1 | D2
bool ParseCtorDtorName(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'C') && ParseCharClass(state, "123")) {
        AppendPreviousName(state);
        return true;
    }
    *state = copy;
    if (ParseOneCharToken(state, 'D') && ParseCharClass(state, "012")) {
        MaybeAppend(state, "~");
        AppendPreviousName(state);
        return true;
    }
    *state = copy;
    return false;
}

// Qualifiers, pointers, references and array bounds are consumed and never printed.
//
// <type> ::= <CV-qualifiers> <type>
//        ::= P <type> | R <type> | O <type> | C <type> | G <type>
//        ::= Dp <type>  # pack expansion
//        ::= Dt <expression> E | DT <expression> E  # decltype
//        ::= Dv <number> _ <type>  # vector
//        ::= U <source-name> <type>  # vendor extended type qualifier
//        ::= <builtin-type>
//        ::= <function-type>
//        ::= <class-enum-type>
//        ::= <array-type>
//        ::= <pointer-to-member-type>
//        ::= <template-template-param> <template-args>
//        ::= <template-param>
//        ::= <substitution>
bool ParseType(State* state) {
    DepthGuard guard(state);
    if (guard.IsTooComplex()) {
        return false;
    }
    State copy = *state;
    if (ParseCVQualifiers(state) && ParseType(state)) {
        return true;
    }
    *state = copy;

    if (ParseCharClass(state, "OPRCG") && ParseType(state)) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "Dp") && ParseType(state)) {
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'D') && ParseCharClass(state, "tT") && ParseExpression(state) &&
        ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "Dv") && ParseNumber(state, nullptr) &&
        ParseOneCharToken(state, '_') && ParseType(state)) {
        return true;
    }
    *state = copy;

    bool prev_append = state->append;
    if (ParseOneCharToken(state, 'U') && DisableAppend(state) && ParseSourceName(state) &&
        RestoreAppend(state, prev_append) && ParseType(state)) {
        return true;
    }
    *state = copy;

    if (ParseBuiltinType(state) || ParseFunctionType(state) || ParseClassEnumType(state) ||
        ParseArrayType(state) || ParsePointerToMemberType(state) || ParseSubstitution(state)) {
        return true;
    }

    if (ParseTemplateTemplateParam(state) && ParseTemplateArgs(state)) {
        return true;
    }
    *state = copy;

    // Less greedy than <template-template-param> <template-args>.
    if (ParseTemplateParam(state)) {
        return true;
    }
    return false;
}

// <CV-qualifiers> ::= [r] [V] [K]
// True when at least one was there.
bool ParseCVQualifiers(State* state) {
    int count = 0;
    count += ParseOneCharToken(state, 'r');
    count += ParseOneCharToken(state, 'V');
    count += ParseOneCharToken(state, 'K');
    return count > 0;
}

// <builtin-type> ::= v | w | b | ... (kBuiltinTypeList)
//                ::= Dn | Di | ... (kBuiltinDTypeList)
//                ::= u <source-name>  # vendor extended type
bool ParseBuiltinType(State* state) {
    for (const AbbrevPair* p = kBuiltinTypeList; p->abbrev != nullptr; ++p) {
        if (state->mangled_cur[0] == p->abbrev[0]) {
            MaybeAppend(state, p->real_name);
            ++state->mangled_cur;
            return true;
        }
    }
    for (const AbbrevPair* p = kBuiltinDTypeList; p->abbrev != nullptr; ++p) {
        if (state->mangled_cur[0] == p->abbrev[0] && state->mangled_cur[1] == p->abbrev[1]) {
            MaybeAppend(state, p->real_name);
            state->mangled_cur += 2;
            return true;
        }
    }
    State copy = *state;
    if (ParseOneCharToken(state, 'u') && ParseSourceName(state)) {
        return true;
    }
    *state = copy;
    return false;
}

// <function-type> ::= [Do] F [Y] <bare-function-type> [<ref-qualifier>] E
bool ParseFunctionType(State* state) {
    State copy = *state;
    if (Optional(ParseTwoCharToken(state, "Do")) && ParseOneCharToken(state, 'F') &&
        Optional(ParseOneCharToken(state, 'Y')) && ParseBareFunctionType(state) &&
        Optional(ParseCharClass(state, "RO")) && ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;
    return false;
}

// The parameter types print as "()", whatever they are.
//
// <bare-function-type> ::= <(signature) type>+
bool ParseBareFunctionType(State* state) {
    State copy = *state;
    DisableAppend(state);
    if (OneOrMore(ParseType, state)) {
        RestoreAppend(state, copy.append);
        MaybeAppend(state, "()");
        return true;
    }
    *state = copy;
    return false;
}

// <class-enum-type> ::= <name>
bool ParseClassEnumType(State* state) { return ParseName(state); }

// <array-type> ::= A <(positive dimension) number> _ <(element) type>
//              ::= A [<(dimension) expression>] _ <(element) type>
bool ParseArrayType(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'A') && ParseNumber(state, nullptr) &&
        ParseOneCharToken(state, '_') && ParseType(state)) {
        return true;
    }
    *state = copy;
    if (ParseOneCharToken(state, 'A') && Optional(ParseExpression(state)) &&
        ParseOneCharToken(state, '_') && ParseType(state)) {
        return true;
    }
    *state = copy;
    return false;
}

// <pointer-to-member-type> ::= M <(class) type> <(member) type>
bool ParsePointerToMemberType(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'M') && ParseType(state) && ParseType(state)) {
        return true;
    }
    *state = copy;
    return false;
}

// Template parameters print as "?": their referents are not tracked.
//
// <template-param> ::= T_
//                  ::= T <parameter-2 non-negative number> _
bool ParseTemplateParam(State* state) {
    if (ParseTwoCharToken(state, "T_")) {
        MaybeAppend(state, "?");
        return true;
    }
    State copy = *state;
    int number = -1;
    if (ParseOneCharToken(state, 'T') && ParseNumber(state, &number) && number >= 0 &&
        ParseOneCharToken(state, '_')) {
        MaybeAppend(state, "?");
        return true;
    }
    *state = copy;
    return false;
}

// <template-template-param> ::= <template-param>
//                           ::= <substitution>
bool ParseTemplateTemplateParam(State* state) {
    return ParseTemplateParam(state) || ParseSubstitution(state);
}

// The arguments print as "<>", whatever they are.
//
// <template-args> ::= I <template-arg>+ E
bool ParseTemplateArgs(State* state) {
    DepthGuard guard(state);
    if (guard.IsTooComplex()) {
        return false;
    }
    State copy = *state;
    DisableAppend(state);
    if (ParseOneCharToken(state, 'I') && OneOrMore(ParseTemplateArg, state) &&
        ParseOneCharToken(state, 'E')) {
        RestoreAppend(state, copy.append);
        MaybeAppend(state, "<>");
        return true;
    }
    *state = copy;
    return false;
}

// <template-arg> ::= <type>
//                ::= <expr-primary>
//                ::= X <expression> E
//                ::= J <template-arg>* E  # argument pack
//                ::= I <template-arg>* E  # argument pack, older compilers
bool ParseTemplateArg(State* state) {
    DepthGuard guard(state);
    if (guard.IsTooComplex()) {
        return false;
    }
    State copy = *state;
    if ((ParseOneCharToken(state, 'I') || ParseOneCharToken(state, 'J')) &&
        ZeroOrMore(ParseTemplateArg, state) && ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;

    if (ParseType(state) || ParseExprPrimary(state)) {
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'X') && ParseExpression(state) && ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;
    return false;
}

// Expressions appear only inside template arguments, decltype and array bounds, which print
// nothing; they are recognised so that the rest of the name can be read.
//
// <expression> ::= <template-param>
//              ::= <function-param>
//              ::= <expr-primary>
//              ::= cl <expression>+ E  # call
//              ::= cv <type> <expression>  # conversion with one argument
//              ::= cv <type> _ <expression>* E  # conversion with other than one argument
//              ::= st <type>  # sizeof of a type
//              ::= sZ <template-param> | sZ <function-param>  # size of a pack
//              ::= sp <expression>  # pack expansion
//              ::= dt <expression> <unqualified-name> | pt <expression> <unqualified-name>
//              ::= sr <type> <unqualified-name> [<template-args>]
//              ::= <unary operator-name> <expression>
//              ::= <binary operator-name> <expression> <expression>
//              ::= <trinary operator-name> <expression> <expression> <expression>
bool ParseExpression(State* state) {
    DepthGuard guard(state);
    if (guard.IsTooComplex()) {
        return false;
    }
    if (ParseTemplateParam(state) || ParseFunctionParam(state) || ParseExprPrimary(state)) {
        return true;
    }
    State copy = *state;
    if (ParseTwoCharToken(state, "cl") && OneOrMore(ParseExpression, state) &&
        ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "cv") && ParseType(state) && ParseExpression(state)) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "cv") && ParseType(state) && ParseOneCharToken(state, '_') &&
        ZeroOrMore(ParseExpression, state) && ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "st") && ParseType(state)) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "sZ") &&
        (ParseTemplateParam(state) || ParseFunctionParam(state))) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "sp") && ParseExpression(state)) {
        return true;
    }
    *state = copy;

    if ((ParseTwoCharToken(state, "dt") || ParseTwoCharToken(state, "pt")) &&
        ParseExpression(state) && ParseUnqualifiedName(state)) {
        return true;
    }
    *state = copy;

    if (ParseTwoCharToken(state, "sr") && ParseType(state) && ParseUnqualifiedName(state) &&
        Optional(ParseTemplateArgs(state))) {
        return true;
    }
    *state = copy;

    int arity = -1;
    if (ParseOperatorName(state, &arity) && arity > 0) {
        bool ok = true;
        for (int i = 0; ok && i < arity; ++i) {
            ok = ParseExpression(state);
        }
        if (ok) {
            return true;
        }
    }
    *state = copy;
    return false;
}

// <function-param> ::= fp <CV-qualifiers> [<(parameter-2 non-negative) number>] _
//                  ::= fL <number> p <CV-qualifiers> [<number>] _
bool ParseFunctionParam(State* state) {
    State copy = *state;
    if (ParseTwoCharToken(state, "fp") && Optional(ParseCVQualifiers(state)) &&
        Optional(ParseNumber(state, nullptr)) && ParseOneCharToken(state, '_')) {
        return true;
    }
    *state = copy;
    if (ParseTwoCharToken(state, "fL") && ParseNumber(state, nullptr) &&
        ParseOneCharToken(state, 'p') && Optional(ParseCVQualifiers(state)) &&
        Optional(ParseNumber(state, nullptr)) && ParseOneCharToken(state, '_')) {
        return true;
    }
    *state = copy;
    return false;
}

// <expr-primary> ::= L <type> <(value) number> E
//                ::= L <type> <(value) float> E
//                ::= L <mangled-name> E
//                ::= LZ <encoding> E  # older compilers
bool ParseExprPrimary(State* state) {
    State copy = *state;
    if (ParseTwoCharToken(state, "LZ") && ParseEncoding(state) && ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;

    // The value is a decimal number, the hexadecimal digits of a floating-point value, or absent.
    if (ParseOneCharToken(state, 'L') && ParseType(state) &&
        Optional(ParseOneCharToken(state, 'n')) && Optional(ParseFloatNumber(state)) &&
        ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'L') && ParseMangledName(state) &&
        ParseOneCharToken(state, 'E')) {
        return true;
    }
    *state = copy;
    return false;
}

// The function, "::" and the entity; a string literal prints the function alone.
//
// <local-name> ::= Z <(function) encoding> E <(entity) name> [<discriminator>]
//              ::= Z <(function) encoding> E s [<discriminator>]
bool ParseLocalName(State* state) {
    State copy = *state;
    if (ParseOneCharToken(state, 'Z') && ParseEncoding(state) && ParseOneCharToken(state, 'E') &&
        MaybeAppend(state, "::") && ParseName(state) && Optional(ParseDiscriminator(state))) {
        return true;
    }
    *state = copy;

    if (ParseOneCharToken(state, 'Z') && ParseEncoding(state) && ParseTwoCharToken(state, "Es") &&
        Optional(ParseDiscriminator(state))) {
        return true;
    }
    *state = copy;
    return false;
}

// <discriminator> ::= _ <digit>
//                 ::= __ <number> _
//                 ::= _ <number>  # older compilers
bool ParseDiscriminator(State* state) {
    State copy = *state;
    if (ParseTwoCharToken(state, "__") && ParseNumber(state, nullptr) &&
        ParseOneCharToken(state, '_')) {
        return true;
    }
    *state = copy;
    if (ParseOneCharToken(state, '_') && ParseNumber(state, nullptr)) {
        return true;
    }
    *state = copy;
    return false;
}

// Indexed substitutions print "?"; "St" prints "std"; the other abbreviations print "std::" and
// their name.
//
// <substitution> ::= S_
//                ::= S <seq-id> _
//                ::= St, Sa, Sb, Ss, Si, So, Sd
bool ParseSubstitution(State* state) {
    if (ParseTwoCharToken(state, "S_")) {
        MaybeAppend(state, "?");
        return true;
    }
    State copy = *state;
    if (ParseOneCharToken(state, 'S') && ParseSeqId(state) && ParseOneCharToken(state, '_')) {
        MaybeAppend(state, "?");
        return true;
    }
    *state = copy;

    if (state->mangled_cur[0] != 'S') {
        return false;
    }
    for (const AbbrevPair* p = kSubstitutionList; p->abbrev != nullptr; ++p) {
        if (state->mangled_cur[1] == p->abbrev[1]) {
            MaybeAppend(state, "std");
            if (p->real_name[0] != '\0') {
                MaybeAppend(state, "::");
                MaybeAppend(state, p->real_name);
            }
            state->mangled_cur += 2;
            return true;
        }
    }
    return false;
}

// One or more clone suffixes, each "." letters "." digits (".isra.0", ".constprop.1.part.0"),
// running to the end of the name. Underscores may follow the first letter (".lto_priv.0").
bool IsFunctionCloneSuffix(const char* str) {
    size_t i = 0;
    while (str[i] != '\0') {
        if (str[i] != '.' || !IsAlpha(str[i + 1])) {
            return false;
        }
        i += 2;
        while (IsAlpha(str[i]) || str[i] == '_') {
            ++i;
        }
        if (str[i] != '.' || !IsDigit(str[i + 1])) {
            return false;
        }
        i += 2;
        while (IsDigit(str[i])) {
            ++i;
        }
    }
    return true;
}

// A mangled name followed by nothing, by clone suffixes (dropped) or by a version suffix
// beginning with "@" (kept).
bool ParseTopLevelMangledName(State* state) {
    if (!ParseMangledName(state)) {
        return false;
    }
    if (state->mangled_cur[0] == '\0') {
        return true;
    }
    if (IsFunctionCloneSuffix(state->mangled_cur)) {
        return true;
    }
    if (state->mangled_cur[0] == '@') {
        MaybeAppend(state, state->mangled_cur);
        return true;
    }
    return false;
}

}  // namespace

bool Demangle(const char* mangled, char* out, int out_size) {
    if (out_size <= 0) {
        return false;
    }
    Budget budget;
    State state;
    InitState(&state, mangled, out, out_size, &budget);
    return ParseTopLevelMangledName(&state) && !state.overflowed;
}

}  // namespace google
