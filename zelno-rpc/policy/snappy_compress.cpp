#include "zelno-rpc/policy/snappy_compress.h"

#include <snappy.h>

#include "base/iobuf_snappy.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {
namespace policy {

bool SnappyCompress(const base::IOBuf& in, base::IOBuf* out) {
    base::IOBufAsSnappySource source(in);
    base::IOBufAsSnappySink sink(*out);
    return snappy::Compress(&source, &sink) != 0;
}

bool SnappyDecompress(const base::IOBuf& in, base::IOBuf* out) {
    base::IOBufAsSnappySource source(in);
    base::IOBufAsSnappySink sink(*out);
    return snappy::Uncompress(&source, &sink);
}

bool SnappyCompress(const google::protobuf::Message& message, base::IOBuf* out) {
    base::IOBuf serialized;
    {
        base::IOBufAsZeroCopyOutputStream stream(&serialized);
        if (!message.IsInitialized() || !message.SerializeToZeroCopyStream(&stream)) {
            LOG(WARNING) << "Fail to serialize input pb=" << &message;
            return false;
        }
    }
    return SnappyCompress(serialized, out);
}

bool SnappyDecompress(const base::IOBuf& in, google::protobuf::Message* message) {
    base::IOBuf plain;
    if (!SnappyDecompress(in, &plain)) {
        LOG(WARNING) << "Fail to snappy::Uncompress, size=" << in.size();
        return false;
    }
    return ParsePbFromIOBuf(message, plain);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
