// ArenaReader over bytes an Arena owns: a version prefix, then the reads the
// input scripts, checked operation by operation against a model that reads the
// same bytes the same way but notes running past the end instead of failing.
// The ArenaReader must read the same values to the same positions, fail where
// the model fails with the same serialization_failed (1044) or
// incompatible_protocol_version (2100), and give internal_error (4100, the
// assertion "e <= end") exactly where the model runs short: nowhere else.
// Operations that go to the object reader of a flagged prefix read no binary
// bytes; the ArenaReader alone runs them, and they read or fail with 1044.
//
// A failed assertion prints a report with a backtrace, which costs more than
// all the reading of an input, and most inputs end in a short read. So the
// ArenaReader makes the short read the model found only on inputs whose first
// byte is 248 or more (one in 32); on the others it stops just before it.
// Under ASan every throw also costs a scan of the fake stack, so the model
// does not throw when it runs short.

#include <optional>

#include "SerializeFuzzScript.h"

namespace {

// Reads as ArenaReader does, down to the object reader it engages for a
// flagged prefix. Running past the end sets `ranShort` and reads on from
// filler instead: a count of 0, and 0x80 bytes, which decode as the compressed
// integer 0, so the operation ends without a throw. After a short read only
// the flag means anything.
class ModelReader : public _Reader<ModelReader> {
public:
    ModelReader(const Arena& arena, StringRef data) : _Reader(data.begin(), data.size(), arena) {
        // Filler would only make an invalid version of a prefix cut short.
        if (end - begin < 8) {
            ranShort = true;
            return;
        }
        _IncludeVersion policy = IncludeVersion();
        policy.read(*this);
        if (!version.hasObjectSerializerFlag())
            return;
        ArenaObjectReader reader(arena, data.begin(), data.size());
        policy.read(reader);
        reader.setLowerBoundToData();
        objReader.emplace(std::move(reader));
    }

    const uint8_t* readBytes(int n) {
        if (n >= 0 && n <= end - begin) {
            const uint8_t* p = begin;
            begin += n;
            return p;
        }
        ranShort = true;
        // Longer reads come only after a count the bytes left could hold, and a
        // short count reads as 0.
        if (n < 0 || n > static_cast<int>(sizeof(filler))) {
            fprintf(stderr, "model: a short read of %d bytes\n", n);
            abort();
        }
        return filler;
    }
    const uint8_t* arenaRead(int n) { return readBytes(n); }
    int readCount(int64_t minItemBytes) {
        uint32_t count;
        serializeBinaryItem(count);
        if (ranShort || static_cast<int64_t>(count) * minItemBytes > end - begin) {
            ranShort = true;
            return 0;
        }
        return static_cast<int>(count);
    }
    std::optional<ArenaObjectReader>& objectReader() { return objReader; }

    bool ranShort = false;
    // What the last operation read.
    uint64_t checksum = 0;

private:
    static constexpr uint8_t filler[16] = { 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80 };
    std::optional<ArenaObjectReader> objReader;
};

// `op` is the script's operation index, or SIZE_MAX for the construction.
[[noreturn]] void mismatch(const char* what, size_t op) {
    if (op == SIZE_MAX)
        fprintf(stderr, "ArenaReader differs from the model when built: %s\n", what);
    else
        fprintf(stderr, "ArenaReader differs from the model at operation %zu: %s\n", op, what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietTraceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Script script(data, size);
    // An exact-size copy rather than arena memory, whose block would hide a
    // read past the end; the harness keeps it alive instead of the Arena.
    std::vector<uint8_t> bytes(script.payload, script.payload + script.payloadLength);
    const StringRef payload(bytes.data(), script.payloadLength);
    const bool makeShortRead = size > 0 && data[0] >= 248;

    // How the model ends an operation (or its construction, SIZE_MAX): it
    // read, it ran short, or the error code it threw.
    constexpr int modelRead = -1, modelShort = 0;
    std::optional<ModelReader> model;
    auto modelStep = [&](size_t op) {
        try {
            if (op == SIZE_MAX)
                model.emplace(Arena(), payload);
            else
                model->checksum = fuzz::runOp(*model, script.ops[op]);
        } catch (const Error& e) {
            // Reading on from filler may fail: the short read came first.
            if (model && model->ranShort)
                return modelShort;
            fuzz::expectAllowed(e, { error_code_serialization_failed, error_code_incompatible_protocol_version });
            return static_cast<int>(e.code());
        }
        return model->ranShort ? modelShort : modelRead;
    };
    // The ArenaReader's step must end as the model's did.
    auto expectSame = [&](size_t op, int modelEnd, auto&& step) {
        if (modelEnd == modelShort && !makeShortRead)
            return false;
        try {
            step();
        } catch (const Error& e) {
            if (e.code() == (modelEnd == modelShort ? error_code_internal_error : modelEnd))
                return false;
            mismatch(e.name(), op);
        }
        if (modelEnd != modelRead)
            mismatch("read where the model failed", op);
        return true;
    };

    std::optional<ArenaReader> reader;
    Arena arena;
    if (!expectSame(SIZE_MAX, modelStep(SIZE_MAX), [&] { reader.emplace(arena, payload, IncludeVersion()); }))
        return 0;
    for (size_t op = 0; op < script.ops.size(); ++op) {
        const uint8_t code = script.ops[op];
        if (fuzz::readsNoBinaryBytes(*reader, code)) {
            // Only the object reader runs, which cannot run short of binary
            // bytes: the model has nothing to tell.
            try {
                fuzz::runOp(*reader, code);
            } catch (const Error& e) {
                fuzz::expectAllowed(e, { error_code_serialization_failed });
                return 0;
            }
            continue;
        }
        uint64_t checksum = 0;
        if (!expectSame(op, modelStep(op), [&] { checksum = fuzz::runOp(*reader, code); }))
            return 0;
        if (checksum != model->checksum)
            mismatch("another value", op);
        if (reader->position() - bytes.data() != model->position() - bytes.data())
            mismatch("another position", op);
    }
    return 0;
}
