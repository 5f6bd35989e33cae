// CCursorTable: the administration tool's listings, a header row of column names and one row of
// text cells per item, painted either as an aligned text table (optional column bars and '='
// rules) or as one line of JSON ({"<title>": [{"<column>": "<cell>", ...}, ...]}).
//
// Built, painted and destroyed by one thread on one command's stack. The table's pool owns every
// row and cell; the pointers NewRow and NewCell hand out live as long as the table. Callers keep
// every row as long as the header row (the JSON form needs it) and a title no wider than the
// table.

#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "zsl/resource_pool.h"

namespace tovrafs {

// When true, every text table is painted with column bars and rules. Set before painting.
extern bool g_is_force_show_seperator;

class CCell {
public:
    // Takes `text` with every tab made a blank and every line feed and NUL byte dropped, so a
    // cell always stays on its row's line.
    void Put(const std::string& text);
    const std::string& text() const { return m_raw_text; }

private:
    std::string m_raw_text;
};

class CRow {
public:
    explicit CRow(zsl::ResourcePool* pool) : m_max_width(0), m_prp(pool) {}
    // Appends a cell holding `text` (see CCell::Put); returns this row so calls chain.
    CRow* NewCell(const std::string& text);
    const std::vector<CCell*>& cells() const { return m_cells; }

private:
    int32_t m_max_width;  // the longest text given; not used for painting
    std::vector<CCell*> m_cells;
    zsl::ResourcePool* m_prp;
};

class CCursorTable {
public:
    explicit CCursorTable(bool is_show_seperator) : m_is_show_seperator(is_show_seperator) {}

    void SetTitle(const std::string& title) { m_title = title; }
    void SetLeftLabel(const std::string& label) { m_left = label; }
    // A new empty row after the others; the first row is the header.
    CRow* NewRow();

    // The text form; nothing for a table without rows.
    void Paint(FILE* fp) const;
    // The JSON form and a line feed; nothing for a table without rows.
    void PaintJson(FILE* fp) const;

    // The text form as Paint writes it.
    std::string TextForm() const;
    // The JSON form without the line feed; empty for a table without rows.
    std::string JsonForm() const;

private:
    bool m_is_show_seperator;
    std::string m_title;
    std::string m_left;
    std::vector<CRow*> m_rows;
    zsl::ResourcePool m_rp;
};

}  // namespace tovrafs
