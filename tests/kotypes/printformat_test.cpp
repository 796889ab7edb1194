// Which caller formats reach the C library: one conversion that serves the value's kind.
#include "printformat.h"

#include <gtest/gtest.h>

namespace {

using kotypes::printformat::inspectPrint;
using kotypes::printformat::inspectScan;
using kotypes::printformat::Kind;
using kotypes::printformat::Length;

// Both tables use this row: kind is the sort of value the caller will supply, and valid is whether
// the format may be used with it.
struct FormatCase {
  const char* format;
  Kind kind;
  bool valid;
};

TEST(PrintFormat, PrintFormatsNeedExactlyOneFittingConversion) {
  // A doubled percent sign prints itself and does not count, so "100%% %u" has one conversion and
  // "%%" has none. A star would take a second argument, and %n would write through a pointer.
  // Widths and precisions are capped: a width of 65535 passes and 70000 fails.
  const FormatCase cases[] = {
      {"%d", Kind::Integer, true},         {"x=%-+08.3ld!", Kind::Integer, true},
      {"%#llx", Kind::Integer, true},      {"%hhu", Kind::Integer, true},
      {"%c", Kind::Integer, true},         {"100%% %u", Kind::Integer, true},
      {"%'d", Kind::Integer, true},        {"%lc", Kind::Integer, false},
      {"%Lf", Kind::Floating, true},       {"%.17g", Kind::Floating, true},
      {"%le", Kind::Floating, true},       {"%hf", Kind::Floating, false},
      {"%.*f", Kind::Floating, false},     {"%*d", Kind::Integer, false},
      {"%1$d", Kind::Integer, false},      {"%n", Kind::Integer, false},
      {"%d%n", Kind::Integer, false},      {"%d %d", Kind::Integer, false},
      {"%s", Kind::Integer, false},        {"%p", Kind::Integer, false},
      {"%zd", Kind::Integer, false},       {"%jd", Kind::Integer, false},
      {"%I64d", Kind::Integer, false},     {"%", Kind::Integer, false},
      {"", Kind::Integer, false},          {"%%", Kind::Integer, false},
      {nullptr, Kind::Integer, false},     {"%s", Kind::Text, true},
      {"[%-20.5s]", Kind::Text, true},     {"%ls", Kind::Text, false},
      {"%d", Kind::Text, false},           {"%70000d", Kind::Integer, false},
      {"%.70000f", Kind::Floating, false}, {"%65535d", Kind::Integer, true},
      {"%m", Kind::Text, false},
  };
  for (const FormatCase& c : cases)
    EXPECT_EQ(inspectPrint(c.format, c.kind).valid, c.valid) << (c.format ? c.format : "null");
  // Beyond valid, the result describes the argument the conversion reads: %lu a long, %i a signed
  // value, %X an unsigned one.
  EXPECT_EQ(inspectPrint("%lu", Kind::Integer).length, Length::Long);
  EXPECT_TRUE(inspectPrint("%i", Kind::Integer).isSigned());
  EXPECT_FALSE(inspectPrint("%X", Kind::Integer).isSigned());
}

TEST(PrintFormat, ScanFormatsNeedExactlyOneAssigningConversion) {
  // Suppressed conversions store nothing, so "%*s %d" still assigns once and "%*d" not at all. For
  // an integer, %c may take one character, but %2c is refused since it stores two; for text, %5c
  // is accepted. A closing bracket directly after the opening one belongs to the set, so "%[]a-z]"
  // is complete and "%[abc" is not.
  const FormatCase cases[] = {
      {"%d", Kind::Integer, true},         {"#%lu", Kind::Integer, true},  {"%*s %d", Kind::Integer, true},
      {"%*[^,],%hd", Kind::Integer, true}, {"%c", Kind::Integer, true},    {"%1c", Kind::Integer, true},
      {"%2c", Kind::Integer, false},       {"%s", Kind::Integer, false},   {"%d %d", Kind::Integer, false},
      {"%n", Kind::Integer, false},        {"%d%n", Kind::Integer, false}, {"%*n", Kind::Integer, false},
      {"%ms", Kind::Text, false},          {"%1$d", Kind::Integer, false}, {"%*d", Kind::Integer, false},
      {"%lf", Kind::Floating, true},       {"%Lg", Kind::Floating, true},  {"%f", Kind::Floating, true},
      {"%d", Kind::Floating, false},       {"%s", Kind::Text, true},       {"%5c", Kind::Text, true},
      {"%[]a-z]", Kind::Text, true},       {"%[^,]", Kind::Text, true},    {"%[abc", Kind::Text, false},
      {"%ls", Kind::Text, false},          {"%s %s", Kind::Text, false},   {"%99999s", Kind::Text, false},
      {"%zu", Kind::Integer, false},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(inspectScan(c.format, c.kind).valid, c.valid) << c.format;
  // In scanf, %5c stores five characters and adds no zero, so a caller needs the width to size the
  // buffer and has to end the text itself.
  EXPECT_EQ(inspectScan("%5c", Kind::Text).width, 5);
  EXPECT_EQ(inspectScan("%[^,]", Kind::Text).specifier, '[');
}

}  // namespace
