#include "zelno-rpc/policy/http_common_strings.h"

#include <pthread.h>

#include <map>

#include <gflags/gflags.h>

#include "zelno-rpc/reloadable_flags.h"

namespace zelno {
namespace rpc {

DEFINE_string(http_common_strings_log_id, "", "zelno::rpc::CommonStrings.LOG_ID");
DEFINE_int32(http_common_strings_log_id_scale, 10, "zelno::rpc::CommonStrings.LOG_ID scale");

namespace policy {

namespace {

// Radix of log ids to the printf format that writes them; built before main, read only after.
const std::map<int, std::string>& LogIdFormats() {
    static const std::map<int, std::string>* const formats =
        new std::map<int, std::string>{{10, "%llu"}, {16, "%llx"}};
    return *formats;
}

CommonStrings* g_common_strings = nullptr;
pthread_once_t g_common_strings_once = PTHREAD_ONCE_INIT;

void CreateCommonStrings() { g_common_strings = new CommonStrings; }

}  // namespace

CommonStrings::CommonStrings()
    : ACCEPT("accept"),
      DEFAULT_ACCEPT("*/*"),
      USER_AGENT("user-agent"),
      DEFAULT_USER_AGENT("zelno-rpc/1.0 curl/7.0"),
      CONTENT_TYPE("content-type"),
      CONTENT_TYPE_TEXT("text/plain"),
      CONTENT_TYPE_JSON("application/json"),
      CONTENT_TYPE_PROTO("application/proto"),
      CONTENT_TYPE_SPRING_PROTO("application/x-protobuf"),
      ERROR_CODE("x-zl-error-code"),
      AUTHORIZATION("authorization"),
      ACCEPT_ENCODING("accept-encoding"),
      CONTENT_ENCODING("content-encoding"),
      CONTENT_LENGTH("content-length"),
      GZIP("gzip"),
      CONNECTION("connection"),
      KEEP_ALIVE("keep-alive"),
      CLOSE("close"),
      LOG_ID("log-id"),
      DEFAULT_METHOD("default_method"),
      NO_METHOD("no_method"),
      H2_SCHEME(":scheme"),
      H2_SCHEME_HTTP("http"),
      H2_SCHEME_HTTPS("https"),
      H2_AUTHORITY(":authority"),
      H2_PATH(":path"),
      H2_STATUS(":status"),
      STATUS_200("200"),
      H2_METHOD(":method"),
      METHOD_GET("GET"),
      METHOD_POST("POST"),
      CONTENT_TYPE_GRPC(),
      TE("te"),
      TRAILERS("trailers"),
      GRPC_ENCODING("grpc-encoding"),
      GRPC_ACCEPT_ENCODING("grpc-accept-encoding"),
      GRPC_ACCEPT_ENCODING_VALUE("identity,gzip"),
      GRPC_STATUS("grpc-status"),
      GRPC_MESSAGE("grpc-message"),
      GRPC_TIMEOUT("grpc-timeout"),
      SNAPPY("snappy") {}

const std::string& CommonStrings::get_log_id() const {
    return FLAGS_http_common_strings_log_id.empty() ? LOG_ID : FLAGS_http_common_strings_log_id;
}

void InitCommonStrings() { pthread_once(&g_common_strings_once, CreateCommonStrings); }

CommonStrings* get_common_strings() { return g_common_strings; }

int get_http_common_strings_log_id_scale() {
    const int scale = FLAGS_http_common_strings_log_id_scale;
    return LogIdFormats().count(scale) != 0 ? scale : 10;
}

const std::string& get_http_common_strings_log_id_format_string() {
    return LogIdFormats().at(get_http_common_strings_log_id_scale());
}

bool valid_http_common_strings_log_id_scale(const char* flag_name, int value) {
    return LogIdFormats().count(value) != 0;
}

namespace {

// The http protocol's start-up: the radix table, the validator and the common strings exist
// before main.
bool InitializeHttpCommonStrings() {
    LogIdFormats();
    RegisterFlagValidatorOrDie(&FLAGS_http_common_strings_log_id_scale,
                               valid_http_common_strings_log_id_scale);
    RegisterFlagValidatorOrDie(&FLAGS_http_common_strings_log_id,
                               [](const char*, const std::string&) { return true; });
    InitCommonStrings();
    return true;
}

const bool g_http_common_strings_initialized = InitializeHttpCommonStrings();

}  // namespace

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
