#include "tools/cursor_table.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tovrafs {

bool g_is_force_show_seperator = false;

void CCell::Put(const std::string& text) {
    m_raw_text.clear();
    m_raw_text.reserve(text.size());
    for (char c : text) {
        if (c == '\t') {
            m_raw_text.push_back(' ');
        } else if (c != '\n' && c != '\0') {
            m_raw_text.push_back(c);
        }
    }
}

CRow* CRow::NewCell(const std::string& text) {
    CCell* cell = m_prp->createp<CCell>();
    cell->Put(text);
    if (static_cast<int64_t>(text.size()) > m_max_width) {
        m_max_width = static_cast<int32_t>(text.size());
    }
    m_cells.push_back(cell);
    return this;
}

CRow* CCursorTable::NewRow() {
    CRow* row = m_rp.createp<CRow, zsl::ResourcePool*>(&m_rp);
    m_rows.push_back(row);
    return row;
}

std::string CCursorTable::TextForm() const {
    if (m_rows.empty()) {
        return std::string();
    }
    const bool show = g_is_force_show_seperator || m_is_show_seperator;
    const char separator = show ? '|' : ' ';
    const std::vector<CCell*>& header = m_rows[0]->cells();
    std::vector<size_t> widths;
    for (const CCell* cell : header) {
        widths.push_back(cell->text().size());
    }
    for (size_t r = 1; r < m_rows.size(); ++r) {
        const std::vector<CCell*>& cells = m_rows[r]->cells();
        for (size_t c = 0; c < cells.size() && c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], cells[c]->text().size());
        }
    }
    size_t line_width = 1;
    for (size_t width : widths) {
        line_width += width + 3;
    }
    const std::string rule = std::string(line_width, '=') + "\n";
    std::string out;
    if (!m_title.empty()) {
        const size_t indent = line_width > m_title.size() ? (line_width - m_title.size()) / 2 : 0;
        out.append(indent, ' ').append(m_title).append("\n");
    }
    if (!m_left.empty()) {
        out.append("   ").append(m_left).append("\n");
    }
    if (show) {
        out += rule;
    }
    for (size_t r = 0; r < m_rows.size(); ++r) {
        if (r != 0 && show) {
            out += rule;
        }
        const std::vector<CCell*>& cells = m_rows[r]->cells();
        for (size_t c = 0; c < cells.size(); ++c) {
            const std::string& text = cells[c]->text();
            const size_t width = c < widths.size() ? widths[c] : text.size();
            out.push_back(separator);
            out.push_back(' ');
            out += text;
            out.append(width - text.size() + 1, ' ');
        }
        out.push_back(separator);
        out.push_back('\n');
    }
    if (show) {
        out += rule;
    }
    return out;
}

std::string CCursorTable::JsonForm() const {
    if (m_rows.empty()) {
        return std::string();
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::vector<CCell*>& header = m_rows[0]->cells();
    writer.StartObject();
    writer.String(m_title.data(), static_cast<rapidjson::SizeType>(m_title.size()));
    writer.StartArray();
    for (size_t r = 1; r < m_rows.size(); ++r) {
        const std::vector<CCell*>& cells = m_rows[r]->cells();
        writer.StartObject();
        for (size_t c = 0; c < header.size() && c < cells.size(); ++c) {
            const std::string& key = header[c]->text();
            const std::string& value = cells[c]->text();
            writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        }
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void CCursorTable::Paint(FILE* fp) const {
    const std::string text = TextForm();
    if (text.empty()) {
        return;
    }
    fwrite(text.data(), 1, text.size(), fp);
    fflush(fp);
}

void CCursorTable::PaintJson(FILE* fp) const {
    const std::string json = JsonForm();
    if (json.empty()) {
        return;
    }
    fprintf(fp, "%s\n", json.c_str());
    fflush(fp);
}

}  // namespace tovrafs
