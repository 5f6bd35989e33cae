#include "proto/metric_record.h"

#include <string>

namespace tovrafs {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

void add_dimension(std::string_view item, tovfsprod::agent::proto::MetricRecord* record) {
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == item.size()) {
        return;
    }
    std::string_view value = item.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    auto* dimension = record->add_dimensions();
    dimension->set_dkey(item.data(), equals);
    dimension->set_dvalue(value.data(), value.size());
}

}  // namespace

void fill_metric_record(std::string_view name, std::string_view value_text, uint64_t nsid,
                        tovfsprod::agent::proto::MetricRecord* record) {
    record->Clear();
    record->set_key(name.data(), name.size());
    record->set_key_labels(name.data(), name.size());
    record->set_value(value_text.data(), value_text.size());

    const size_t open = name.find('{');
    if (!name.empty() && name.back() == '}' && open != std::string_view::npos && open != 0) {
        record->set_key(name.data(), open);
        std::string_view labels = name.substr(open + 1, name.size() - open - 2);
        while (!labels.empty()) {
            const size_t comma = labels.find(',');
            const std::string_view item = labels.substr(0, comma);
            if (!item.empty()) {
                add_dimension(trim(item), record);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            labels.remove_prefix(comma + 1);
        }
    }

    if (nsid == 0) {
        return;
    }
    for (const auto& dimension : record->dimensions()) {
        if (dimension.dkey() == "nsid") {
            return;
        }
    }
    auto* dimension = record->add_dimensions();
    dimension->set_dkey("nsid");
    dimension->set_dvalue(std::to_string(nsid));
}

}  // namespace tovrafs
