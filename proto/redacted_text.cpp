#include "proto/redacted_text.h"

#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace tovrafs {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

bool is_secret_field(const FieldDescriptor& field) {
    if (field.cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        return false;
    }
    const std::string_view name = field.name();
    return name == "access_key_secret" || name == "sts_token";
}

class RedactedValuePrinter : public TextFormat::FastFieldValuePrinter {
public:
    void PrintString(const std::string& value,
                     TextFormat::BaseTextGenerator* generator) const override {
        print(value, generator);
    }
    void PrintBytes(const std::string& value,
                    TextFormat::BaseTextGenerator* generator) const override {
        print(value, generator);
    }

private:
    static void print(const std::string& value, TextFormat::BaseTextGenerator* generator) {
        // An empty value tells nothing and shows that the credential is missing.
        if (value.empty()) {
            generator->PrintLiteral("\"\"");
        } else {
            generator->PrintLiteral("\"<redacted>\"");
        }
    }
};

// One printer per thread, so that secret fields can be registered as new message types show up
// without a lock on the printing path.
class ThreadPrinter {
public:
    ThreadPrinter() { printer_.SetSingleLineMode(true); }

    std::string print(const google::protobuf::Message& message) {
        learn(message.GetDescriptor());
        std::string text;
        printer_.PrintToString(message, &text);
        // Single-line mode ends the text with a blank.
        if (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        return text;
    }

private:
    // Registers a redacting printer for every secret field reachable from `root`.
    void learn(const Descriptor* root) {
        if (known_types_.count(root) != 0) {
            return;
        }
        std::vector<const Descriptor*> pending{root};
        known_types_.insert(root);
        while (!pending.empty()) {
            const Descriptor* type = pending.back();
            pending.pop_back();
            for (int i = 0; i < type->field_count(); ++i) {
                const FieldDescriptor* field = type->field(i);
                if (is_secret_field(*field)) {
                    auto value_printer = std::make_unique<RedactedValuePrinter>();
                    // Each type is learnt once, so a field is never registered twice; the printer
                    // takes ownership only when the registration succeeds.
                    if (printer_.RegisterFieldValuePrinter(field, value_printer.get())) {
                        value_printer.release();
                    }
                }
                const Descriptor* nested = field->message_type();
                if (nested != nullptr && known_types_.insert(nested).second) {
                    pending.push_back(nested);
                }
            }
        }
    }

    TextFormat::Printer printer_;
    std::unordered_set<const Descriptor*> known_types_;
};

}  // namespace

std::string redacted_short_text(const google::protobuf::Message& message) {
    thread_local ThreadPrinter printer;
    return printer.print(message);
}

}  // namespace tovrafs

namespace google {
namespace protobuf {

std::ostream& operator<<(std::ostream& os, const Message& message) {
    return os << tovrafs::redacted_short_text(message);
}

}  // namespace protobuf
}  // namespace google
