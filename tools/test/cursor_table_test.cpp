// CCursorTable: the text and JSON forms of the listings.

#include "tools/cursor_table.h"

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

// The table of the examples: header a, bb; one row ccc, d.
void FillExample(CCursorTable* table) {
    table->NewRow()->NewCell("a")->NewCell("bb");
    table->NewRow()->NewCell("ccc")->NewCell("d");
}

TEST(CursorTableTest, EmptyTablePaintsNothing) {
    CCursorTable table(true);
    EXPECT_EQ("", table.TextForm());
    EXPECT_EQ("", table.JsonForm());
}

TEST(CursorTableTest, HeaderOnlyTable) {
    CCursorTable table(true);
    table.SetTitle("datanodes");
    table.NewRow()->NewCell("a")->NewCell("bb");
    EXPECT_EQ("datanodes\n==========\n| a | bb |\n==========\n", table.TextForm());
    EXPECT_EQ("{\"datanodes\":[]}", table.JsonForm());
}

TEST(CursorTableTest, SeparatedTextFormOfTheExample) {
    CCursorTable table(true);
    FillExample(&table);
    EXPECT_EQ(
        "============\n"
        "| a   | bb |\n"
        "============\n"
        "| ccc | d  |\n"
        "============\n",
        table.TextForm());
}

TEST(CursorTableTest, WithoutSeparatorsBarsAreBlanksAndRulesGo) {
    CCursorTable table(false);
    FillExample(&table);
    EXPECT_EQ(
        "  a     bb  \n"
        "  ccc   d   \n",
        table.TextForm());
    g_is_force_show_seperator = true;
    const std::string forced = table.TextForm();
    g_is_force_show_seperator = false;
    EXPECT_EQ(0u, forced.find("============\n| a   | bb |\n"));
}

TEST(CursorTableTest, TitleIsCentredAndLeftLabelIndented) {
    CCursorTable table(true);
    table.SetTitle("abcd");
    table.SetLeftLabel("left");
    FillExample(&table);
    EXPECT_EQ(0u, table.TextForm().find("    abcd\n   left\n============\n"));
}

TEST(CursorTableTest, JsonFormKeysEveryRowByTheHeader) {
    CCursorTable table(true);
    table.SetTitle("datanodes");
    FillExample(&table);
    EXPECT_EQ("{\"datanodes\":[{\"a\":\"ccc\",\"bb\":\"d\"}]}", table.JsonForm());
}

TEST(CursorTableTest, CellTextsStayOnTheirLine) {
    struct Case {
        std::string text;
        std::string cell;       // in the text form
        std::string json_text;  // in the JSON form
    };
    const Case cases[] = {
        {"x\ty", "x y", "x y"},
        {"x\ny", "xy", "xy"},
        {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"bell\x07", "bell\x07", "bell\\u0007"},
    };
    for (const Case& c : cases) {
        CCursorTable table(true);
        table.NewRow()->NewCell("k");
        table.NewRow()->NewCell(c.text);
        const std::string text = table.TextForm();
        const std::string rule(c.cell.size() + 4, '=');
        EXPECT_EQ(rule + "\n| k" + std::string(c.cell.size(), ' ') + "|\n" + rule + "\n| " +
                      c.cell + " |\n" + rule + "\n",
                  text)
            << c.text;
        EXPECT_EQ("{\"\":[{\"k\":\"" + c.json_text + "\"}]}", table.JsonForm()) << c.text;
    }
}

}  // namespace
}  // namespace tovrafs
