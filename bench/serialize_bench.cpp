// A representative message (64-bit id, 32-bit count, double, 24-byte string,
// ten 64-bit values, nested {32-bit, 8-byte string}) written and read back in
// the binary format and as a flat buffer (ObjectWriter, ArenaObjectReader),
// against the same message in protobuf and in flatbuffers (built, verified and
// every field read); and CompressedInt encoding and
// decoding of 64-bit deltas against protobuf's zigzag varint.
#include "BenchRatio.h"

#include "flow/Knobs.h"
#include "flow/ObjectSerializer.h"
#include "flow/serialize.h"

#include "BenchMessage.pb.h"
#include "BenchMessage_generated.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The application's data, which each side turns into bytes and back.
struct Source {
    int64_t id = 0x1234567890ABCDEFLL;
    int32_t count = 4711;
    double score = 3.14159;
    // The name is exactly 24 characters and the nested tag exactly 8, matching the message
    // described at the top of the file.
    std::string name = "benchmark-message-name24";
    // The values range from 1 to 1 << 62 and include negatives, so any variable-length encoding of
    // them produces several different widths.
    std::vector<int64_t> values{ 1, -2, 300, 40000, 5000000, -600000000, 7LL << 40, 8, 9, 1LL << 62 };
    int32_t nestedCode = 42;
    std::string nestedTag = "tag-8byt";
};
// A function-local static built once, so every benchmark writes identical field values.
const Source& source() {
    static const Source s;
    return s;
}

// The message in the binary format behind its version prefix: arena-backed
// strings and vector, read back through an ArenaReader.
struct FlowNested {
    int32_t code = 0;
    StringRef tag;
    template <class Ar>
    void serialize(Ar& ar) {
        // The order of the fields here is the order in which they are written and read back. The
        // same member serves BinaryWriter, ArenaReader and the object serializer.
        ar(code, tag);
    }
};
struct FlowMessage {
    int64_t id = 0;
    int32_t count = 0;
    double score = 0;
    StringRef name;
    VectorRef<int64_t> values;
    FlowNested nested;
    template <class Ar>
    void serialize(Ar& ar) {
        // Six fields in a fixed order. Changing the order changes the bytes, but writer and reader
        // stay consistent because both go through this one function.
        ar(id, count, score, name, values, nested);
    }
};

// Folds every field that was read back into a single value, so DoNotOptimize keeps each read. The
// score is truncated toward zero: 3.14159 contributes 3.
int64_t touch(int64_t id, int32_t count, double score, size_t nameBytes, int64_t valueSum, int32_t code, size_t tagBytes) {
    return id + count + static_cast<int64_t>(score) + static_cast<int64_t>(nameBytes) + valueSum + code +
           static_cast<int64_t>(tagBytes);
}

// Byte sizes are overwritten on every iteration and printed by main after all the runs. A size
// stays 0 if its benchmark never runs.
size_t flowBytes = 0, protobufBytes = 0, flatbuffersBytes = 0, objectBytes = 0;

void BM_Message_Flow(benchmark::State& state) {
    const Source& s = source();
    const ProtocolVersion version = currentProtocolVersion();
    for (auto _ : state) {
        // A new writer is made per message. IncludeVersion writes the version prefix, and the
        // reader below is also given IncludeVersion so that it consumes that prefix.
        BinaryWriter w(IncludeVersion(version));
        FlowMessage out;
        out.id = s.id;
        out.count = s.count;
        out.score = s.score;
        out.name = StringRef(s.name);
        // VectorRef is pointed at the shared Source storage. The size is narrowed to int, which is
        // 10 here.
        out.values = VectorRef<int64_t>(const_cast<int64_t*>(s.values.data()), static_cast<int>(s.values.size()));
        out.nested.code = s.nestedCode;
        out.nested.tag = StringRef(s.nestedTag);
        w << out;

        // Read back without copying: the strings point into the bytes, and the
        // vector goes into the Arena that holds them.
        Standalone<StringRef> bytes = w.toValue();
        ArenaReader r(bytes.arena(), bytes, IncludeVersion(version));
        FlowMessage in;
        r >> in;
        int64_t sum = 0;
        for (int64_t v : in.values)
            sum += v;
        benchmark::DoNotOptimize(
            touch(in.id, in.count, in.score, in.name.size(), sum, in.nested.code, in.nested.tag.size()));
        flowBytes = static_cast<size_t>(w.getLength());
    }
}
BENCHMARK(BM_Message_Flow);

void BM_Message_Protobuf(benchmark::State& state) {
    const Source& s = source();
    // out, in and bytes are reused across iterations: Clear resets out before it is refilled, and
    // ParseFromString replaces the contents of in.
    flowbench::BenchMessage out, in;
    std::string bytes;
    for (auto _ : state) {
        out.Clear();
        out.set_id(s.id);
        out.set_count(s.count);
        out.set_score(s.score);
        out.set_name(s.name);
        for (int64_t v : s.values)
            out.add_values(v);
        out.mutable_nested()->set_code(s.nestedCode);
        out.mutable_nested()->set_tag(s.nestedTag);
        out.SerializeToString(&bytes);

        // A parse failure marks the run as errored, but this iteration still goes on to read the
        // fields of in.
        if (!in.ParseFromString(bytes))
            state.SkipWithError("parse failed");
        int64_t sum = 0;
        for (int64_t v : in.values())
            sum += v;
        benchmark::DoNotOptimize(
            touch(in.id(), in.count(), in.score(), in.name().size(), sum, in.nested().code(), in.nested().tag().size()));
        protobufBytes = bytes.size();
    }
}
BENCHMARK(BM_Message_Protobuf);

// `freshBuilder`: a builder per message, as a one-shot writer would have
// (the writer above is fresh each time); otherwise one builder is reused.
template <bool freshBuilder>
void BM_Message_Flatbuffers(benchmark::State& state) {
    const Source& s = source();
    // Starts at 256 bytes. In the reused case, Clear at the top of each iteration discards the
    // previous message while keeping the builder.
    flatbuffers::FlatBufferBuilder reused(256);
    for (auto _ : state) {
        std::optional<flatbuffers::FlatBufferBuilder> fresh;
        // fresh is constructed only when freshBuilder is true, which is also the only case in
        // which the ternary below dereferences it.
        if constexpr (freshBuilder)
            fresh.emplace(256);
        flatbuffers::FlatBufferBuilder& builder = freshBuilder ? *fresh : reused;
        builder.Clear();
        // The strings, the vector and the nested table are created before the table that refers to
        // them, because flatbuffers requires children to exist before their parent is built.
        auto name = builder.CreateString(s.name);
        auto values = builder.CreateVector(s.values);
        auto tag = builder.CreateString(s.nestedTag);
        auto nested = flowbench::fb::CreateNested(builder, s.nestedCode, tag);
        builder.Finish(flowbench::fb::CreateBenchMessage(builder, s.id, s.count, s.score, name, values, nested));

        // Verification runs on every message before GetBenchMessage reads it, so its cost is part
        // of this benchmark's time.
        flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
        if (!flowbench::fb::VerifyBenchMessageBuffer(verifier))
            state.SkipWithError("verify failed");
        auto* in = flowbench::fb::GetBenchMessage(builder.GetBufferPointer());
        int64_t sum = 0;
        for (int64_t v : *in->values())
            sum += v;
        benchmark::DoNotOptimize(touch(in->id(), in->count(), in->score(), in->name()->size(), sum,
                                       in->nested()->code(), in->nested()->tag()->size()));
        flatbuffersBytes = builder.GetSize();
    }
}
BENCHMARK(BM_Message_Flatbuffers<false>);
BENCHMARK(BM_Message_Flatbuffers<true>);

// The same message as a flat buffer: ObjectWriter::serialize, then
// ArenaObjectReader::deserialize over the output's Arena (strings are views).
template <bool boundsChecks>
void BM_Message_ObjectSerializer(benchmark::State& state) {
    const Source& s = source();
    // The knob's value is saved here and restored after the loop. When there are no knobs, nothing
    // is changed, and only the run that asks for checks off is marked as errored.
    const bool saved = FLOW_KNOBS ? FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED : true;
    if (FLOW_KNOBS)
        FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED = boundsChecks;
    else if (!boundsChecks)
        state.SkipWithError("no knobs to turn bounds checks off");
    // The same identifier has to be passed to both serialize and deserialize.
    constexpr FileIdentifier id = 0x0B3E55A6;
    for (auto _ : state) {
        FlowMessage out;
        out.id = s.id;
        out.count = s.count;
        out.score = s.score;
        out.name = StringRef(s.name);
        out.values = VectorRef<int64_t>(const_cast<int64_t*>(s.values.data()), static_cast<int>(s.values.size()));
        out.nested.code = s.nestedCode;
        out.nested.tag = StringRef(s.nestedTag);
        ObjectWriter w;
        w.serialize(id, out);

        Standalone<StringRef> bytes = w.toString();
        // The reader shares the arena of the written bytes, so the strings read back are views
        // into those bytes.
        ArenaObjectReader r(bytes.arena(), bytes.begin(), bytes.size());
        FlowMessage in;
        r.deserialize(id, in);
        int64_t sum = 0;
        for (int64_t v : in.values)
            sum += v;
        benchmark::DoNotOptimize(
            touch(in.id, in.count, in.score, in.name.size(), sum, in.nested.code, in.nested.tag.size()));
        objectBytes = static_cast<size_t>(bytes.size());
    }
    // Restoring the knob keeps the checks-on and checks-off variants from leaking their setting
    // into later benchmarks.
    if (FLOW_KNOBS)
        FLOW_KNOBS->FLATBUFFERS_BOUNDS_CHECKS_ENABLED = saved;
}
BENCHMARK(BM_Message_ObjectSerializer<true>);
BENCHMARK(BM_Message_ObjectSerializer<false>);

// Names that contain template arguments must match the registered names exactly, angle brackets
// included.
flowbench::Ratio objectVsProtobuf("message as flat buffer (checks on) vs protobuf (goal 1.2x)",
                                  "BM_Message_ObjectSerializer<true>",
                                  "BM_Message_Protobuf",
                                  1.2);
flowbench::Ratio objectVsFlatbuffers("message as flat buffer (checks on) vs flatbuffers (goal 0.4x)",
                                     "BM_Message_ObjectSerializer<true>",
                                     "BM_Message_Flatbuffers<false>",
                                     0.4);
flowbench::Ratio uncheckedVsFlatbuffers("... checks off, vs flatbuffers (printed)",
                                        "BM_Message_ObjectSerializer<false>",
                                        "BM_Message_Flatbuffers<false>");

flowbench::Ratio vsProtobuf("message write+read: binary vs protobuf (goal 1x)", "BM_Message_Flow", "BM_Message_Protobuf", 1.0);
flowbench::Ratio vsFlatbuffers("message write+read: binary vs flatbuffers (goal 1x)",
                               "BM_Message_Flow",
                               "BM_Message_Flatbuffers<false>",
                               1.0);
flowbench::Ratio vsFreshFlatbuffers("... vs flatbuffers, a builder per message (printed)",
                                    "BM_Message_Flow",
                                    "BM_Message_Flatbuffers<true>");

// 64-bit deltas of a slowly moving series: mostly small, some medium, a few wide.
constexpr int deltaCount = 4096;
// The fixed seed makes the same 4096 deltas on every run. They are built once, on first use.
const std::vector<int64_t>& deltas() {
    static const std::vector<int64_t> d = [] {
        std::mt19937_64 rng(20261214);
        std::vector<int64_t> out(deltaCount);
        for (auto& x : out) {
            // pick is in 0..99. Values below 70 choose 6 bits, 70 to 94 choose 14 bits, and 95 to
            // 99 choose 40 bits. For 6 bits the mask is 63, so the magnitude falls in 0..63.
            uint64_t pick = rng() % 100;
            int bits = pick < 70 ? 6 : pick < 95 ? 14 : 40;
            auto magnitude = static_cast<int64_t>(rng() & ((uint64_t(1) << bits) - 1));
            // Each delta uses three draws: one for the width, one for the magnitude and one for
            // the sign.
            x = (rng() & 1) ? magnitude : -magnitude;
        }
        return out;
    }();
    return d;
}

void BM_DeltaEncode_CompressedInt(benchmark::State& state) {
    const auto& d = deltas();
    for (auto _ : state) {
        // Unversioned writes no version prefix, and the writer starts empty and grows on every
        // iteration.
        BinaryWriter w(Unversioned());
        for (int64_t x : d)
            w << CompressedInt<int64_t>(x);
        benchmark::DoNotOptimize(w.getData());
    }
    state.SetItemsProcessed(state.iterations() * deltaCount);
}
BENCHMARK(BM_DeltaEncode_CompressedInt);

void BM_DeltaEncode_ZigzagVarint(benchmark::State& state) {
    using google::protobuf::io::CodedOutputStream;
    using google::protobuf::internal::WireFormatLite;
    const auto& d = deltas();
    // Sized once, outside the loop: the peer pays no allocation or growth,
    // while each writer above starts empty.
    std::string buffer(deltaCount * 10, '\0');
    for (auto _ : state) {
        // Each iteration starts writing again at the front of the buffer, overwriting the previous
        // output. 4096 values of at most 10 bytes each fit in the 40960-byte buffer.
        auto* p = reinterpret_cast<uint8_t*>(buffer.data());
        for (int64_t x : d)
            p = CodedOutputStream::WriteVarint64ToArray(WireFormatLite::ZigZagEncode64(x), p);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations() * deltaCount);
}
BENCHMARK(BM_DeltaEncode_ZigzagVarint);

void BM_DeltaDecode_CompressedInt(benchmark::State& state) {
    // Encoding happens once, outside the timed loop. Because the bytes carry no version prefix,
    // the reader is given AssumeVersion rather than IncludeVersion.
    BinaryWriter w(Unversioned());
    for (int64_t x : deltas())
        w << CompressedInt<int64_t>(x);
    const ProtocolVersion version = currentProtocolVersion();
    for (auto _ : state) {
        // A new reader is made on every iteration, so each pass decodes from the first byte.
        BinaryReader r(w.toStringRef(), AssumeVersion(version));
        int64_t sum = 0;
        for (int i = 0; i < deltaCount; ++i) {
            CompressedInt<int64_t> c;
            r >> c;
            sum += c.value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * deltaCount);
}
BENCHMARK(BM_DeltaDecode_CompressedInt);

void BM_DeltaDecode_ZigzagVarint(benchmark::State& state) {
    using google::protobuf::io::CodedInputStream;
    using google::protobuf::io::CodedOutputStream;
    using google::protobuf::internal::WireFormatLite;
    // Ten bytes per value is the longest possible varint64, so 4096 deltas cannot overrun this
    // buffer.
    std::string buffer(deltaCount * 10, '\0');
    auto* start = reinterpret_cast<uint8_t*>(buffer.data());
    auto* p = start;
    for (int64_t x : deltas())
        p = CodedOutputStream::WriteVarint64ToArray(WireFormatLite::ZigZagEncode64(x), p);
    // length counts only the bytes actually encoded, so the input stream stops at the end of the
    // real data rather than at the end of the buffer.
    const int length = static_cast<int>(p - start);
    for (auto _ : state) {
        CodedInputStream in(start, length);
        int64_t sum = 0;
        for (int i = 0; i < deltaCount; ++i) {
            uint64_t v = 0;
            // On failure the run is marked as errored, and v stays 0 for the remainder of that
            // pass.
            if (!in.ReadVarint64(&v))
                state.SkipWithError("decode failed");
            sum += WireFormatLite::ZigZagDecode64(v);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * deltaCount);
}
BENCHMARK(BM_DeltaDecode_ZigzagVarint);

flowbench::Ratio encodeRatio("CompressedInt encode vs zigzag varint (goal 0.9x)",
                             "BM_DeltaEncode_CompressedInt",
                             "BM_DeltaEncode_ZigzagVarint",
                             0.9);
flowbench::Ratio decodeRatio("CompressedInt decode vs zigzag varint (goal 0.9x)",
                             "BM_DeltaDecode_CompressedInt",
                             "BM_DeltaDecode_ZigzagVarint",
                             0.9);

} // namespace

int main(int argc, char** argv) {
    int rc = flowbench::runBenchmarks(argc, argv);
    // Each size is the one recorded by the last iteration of its benchmark.
    std::printf("\nbytes per message: binary %zu, flat buffer %zu, protobuf %zu, flatbuffers %zu\n",
                flowBytes,
                objectBytes,
                protobufBytes,
                flatbuffersBytes);
    return rc;
}
