// Correctly rounded conversion between binary doubles and decimal text.
//
// Results do not depend on the C library's locale or on the floating-point rounding mode: both
// directions round to nearest, ties to even. Every function may be called from any thread at any
// time; the only shared state is an internal pool of big-integer blocks, guarded internally.
// Callers inside the foundation library reach these through base::DoubleToString and
// base::StringToDouble.

#pragma once

namespace vorn_fp {

// Parses a decimal number at s00 and returns the nearest double.
//
// Accepted, in order: white space (tab, line feed, vertical tab, form feed, carriage return,
// space); an optional sign; digits with at most one decimal point and an optional exponent
// (e or E, an optional sign, digits). Without any digit, "inf", "infinity" and "nan" are taken in
// any letter case; "nan(hex digits)" sets the NaN's payload bits. Hexadecimal numbers are not
// read: "0x10" is the number 0 followed by unread text.
//
// When se is not null it receives the first character after the number, or s00 when no number
// was found (the result is then 0.0). errno becomes ERANGE when the result overflows to an
// infinity or a nonzero number rounds to zero; it is left alone otherwise.
double strtod(const char* s00, char** se);

// Converts d to decimal digits without sign, point or exponent, and returns them; the caller
// hands the result to freedtoa. *decpt receives the position of the decimal point relative to the
// first digit (value = 0.digits * 10^*decpt), *sign 1 when the sign bit of d is set (also for -0.0
// and NaNs), and *rve, when rve is not null, the terminating NUL. Trailing zeros are dropped.
//
// Modes:
//   0  the shortest digits that read back as d (ties between two such strings: the nearer one);
//   1  as 0, but a string lying exactly halfway to a neighbouring double is never chosen;
//   2  max(1, ndigits) significant digits, correctly rounded;
//   3  ndigits digits after the decimal point (ndigits may be negative), correctly rounded;
//   4, 5  as 2 and 3, but stopping earlier when a shorter string already reads back as d;
//   6-9  as 2-5. Any other mode is taken as 0.
// In modes 3 and 5, a value that rounds to zero gives "" with *decpt = -ndigits.
// Zero gives "0" with *decpt 1; infinities give "Infinity" and NaNs "NaN", with *decpt 9999.
char* dtoa(double d, int mode, int ndigits, int* decpt, int* sign, char** rve);

// Releases a result of dtoa.
void freedtoa(char* s);

// Writes the shortest text that reads back as x into b and returns b. Writes at most 25 bytes
// including the NUL; b should hold 32. Forms: "-0", ".5", ".0001", "100000", "1e+06", "1e-05",
// "1.5e+300", "Infinity", "-Infinity", "NaN" ("-NaN" for a NaN whose sign bit is set).
char* g_fmt(char* b, double x);

}  // namespace vorn_fp
