#include "zelno-rpc/rdma/hello_message.h"

#include <errno.h>
#include <string.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {
namespace rdma {

namespace {

void Put16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

void Put32(char* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const unsigned char* p) {
    return (static_cast<uint32_t>(Get16(p)) << 16) | Get16(p + 2);
}

}  // namespace

void HelloMessage::Serialize(void* data) const {
    char* p = static_cast<char*>(data);
    memcpy(p, MAGIC_STR, MAGIC_STR_LEN);
    Put16(p + 4, msg_len);
    Put16(p + 6, hello_ver);
    Put16(p + 8, impl_ver);
    Put16(p + 10, block_size);
    Put16(p + 12, sq_size);
    Put16(p + 14, rq_size);
    Put16(p + 16, lid);
    memcpy(p + 18, gid.raw, sizeof(gid.raw));
    Put32(p + 34, qp_num);
    if (msg_len != HELLO_MSG_LEN_MIN && use_rdma_pod_info == 1) {
        Put32(p + 38, HELLO_OPTION_POD_INFO);
        Put32(p + 42, rdma_pod_info_len);
        memcpy(p + 46, rdma_pod_info.data(), rdma_pod_info_len);
    }
}

void HelloMessage::Deserialize(const void* data) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    msg_len = Get16(p);
    hello_ver = Get16(p + 2);
    impl_ver = Get16(p + 4);
    block_size = Get16(p + 6);
    sq_size = Get16(p + 8);
    rq_size = Get16(p + 10);
    lid = Get16(p + 12);
    memcpy(gid.raw, p + 14, sizeof(gid.raw));
    qp_num = Get32(p + 30);
}

bool SetPodInfo(HelloMessage* msg, const std::string& pod_info) {
    size_t len = HELLO_MSG_LEN_MIN + HELLO_OPTION_HEADER_LEN + pod_info.size();
    if (len > HELLO_MSG_LEN_MAX) return false;
    msg->msg_len = static_cast<uint16_t>(len);
    msg->use_rdma_pod_info = 1;
    msg->rdma_pod_info_len = static_cast<uint32_t>(pod_info.size());
    msg->rdma_pod_info = pod_info;
    return true;
}

int CheckHelloLength(const HelloMessage& msg) {
    return msg.msg_len >= HELLO_MSG_LEN_MIN && msg.msg_len <= HELLO_MSG_LEN_MAX ? 0 : EPROTO;
}

int ParseHelloOptions(const void* options, size_t len, HelloMessage* msg) {
    const unsigned char* p = static_cast<const unsigned char*>(options);
    size_t offset = 0;
    while (offset < len) {
        if (len - offset < HELLO_OPTION_HEADER_LEN) return EPROTO;
        uint32_t type = Get32(p + offset);
        uint32_t value_len = Get32(p + offset + 4);
        offset += HELLO_OPTION_HEADER_LEN;
        if (value_len > len - offset) return EPROTO;
        if (type != HELLO_OPTION_POD_INFO) {
            LOG(ERROR) << "Fail to parse Hello Message option type:" << type;
            return 0;
        }
        msg->use_rdma_pod_info = 1;
        msg->rdma_pod_info_len = value_len;
        msg->rdma_pod_info.assign(reinterpret_cast<const char*>(p + offset), value_len);
        offset += value_len;
    }
    return 0;
}

bool HelloNegotiationValid(HelloMessage msg) {
    return msg.hello_ver == 1 && msg.impl_ver == 1 && msg.block_size >= MIN_BLOCK_SIZE &&
           msg.sq_size >= MIN_QP_SIZE && msg.rq_size >= MIN_QP_SIZE;
}

void SerializeAck(bool use_rdma, void* data) {
    Put32(static_cast<char*>(data), use_rdma ? ACK_MSG_RDMA_OK : 0);
}

bool AckAsksForRdma(const void* data) {
    return (Get32(static_cast<const unsigned char*>(data)) & ACK_MSG_RDMA_OK) != 0;
}

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
