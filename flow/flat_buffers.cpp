#include "flow/flat_buffers.h"

#include <cstdio>

#include "flow/ObjectSerializer.h"
#include "flow/serialize.h"

VTable generate_vtable(size_t n, const std::vector<unsigned>& v) {
    if (n == 0)
        return { 4, 4 };
    VTable result(n + 2, 0);
    result[0] = static_cast<uint16_t>(2 * n + 4);
    std::vector<std::pair<size_t, unsigned>> members;
    for (size_t i = 0; i < n; ++i)
        if (v[i] != 0)
            members.emplace_back(i, v[i]);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (members.empty()) {
        result[1] = 4;
        return result;
    }
    uint64_t offset = 0;
    for (const auto& [i, size] : members) {
        uint64_t a = v[n + i] ? v[n + i] : 1;
        uint64_t d = offset % a == 0 ? offset : (offset / a + 1) * a;
        result[2 + i] = static_cast<uint16_t>(d + 4);
        offset = d + size;
    }
    result[1] = static_cast<uint16_t>(offset + 4);
    return result;
}

VTableSet buildVTableSet(const std::set<const VTable*>& vtables) {
    // Ascending address order: the set's comparator orders the identities.
    std::vector<const VTable*> ordered(vtables.begin(), vtables.end());
    std::sort(ordered.begin(), ordered.end(), std::less<const VTable*>());
    VTableSet result;
    size_t total = 0;
    for (const VTable* vt : ordered)
        total += vt->size() * sizeof(uint16_t);
    result.packed_tables.assign(total, 0);
    size_t offset = 0;
    for (const VTable* vt : ordered) {
        memcpy(result.packed_tables.data() + offset, vt->data(), vt->size() * sizeof(uint16_t));
        result.offsets.emplace_back(vt, static_cast<int32_t>(offset));
        offset += vt->size() * sizeof(uint16_t);
    }
    return result;
}

namespace {
thread_local std::vector<int32_t> gWriteToOffsetsMemory;
} // namespace

std::vector<int32_t> swapWithThreadLocalGlobal(std::vector<int32_t>& other) {
    std::vector<int32_t> previous = std::move(gWriteToOffsetsMemory);
    gWriteToOffsetsMemory = std::move(other);
    return previous;
}

// ---------------------------------------------------------------------------------------
// ObjectWriter.

ObjectWriter::ObjectWriter(const _IncludeVersion& policy) : ObjectWriter(nullptr, nullptr, nullptr, policy) {}

ObjectWriter::ObjectWriter(AllocatorFunc allocatorFunc,
                           DeallocatorFunc deallocatorFunc,
                           void* customData,
                           const _IncludeVersion& policy)
  : mProtocolVersion(policy.version()), allocatorFunc(allocatorFunc), deallocatorFunc(deallocatorFunc),
    customData(customData) {
    ASSERT(mProtocolVersion->isValid());
}

uint8_t* ObjectWriter::MemoryHelper::allocate(int64_t n) {
    ++allocations;
    const int64_t size = n + (writer->mProtocolVersion.has_value() ? 8 : 0);
    // Checked on both paths, before anything is allocated: the output's length
    // is a 32-bit count.
    ASSERT_ALWAYS(size < std::numeric_limits<int>::max());
    writer->size = static_cast<int>(size);
    uint8_t* block;
    if (writer->allocatorFunc)
        block = writer->allocatorFunc(static_cast<size_t>(size), writer->customData);
    else
        block = new (writer->arena) uint8_t[static_cast<size_t>(size)];
    writer->data = block;
    if (writer->mProtocolVersion) {
        uint64_t version = writer->mProtocolVersion->versionWithFlags();
        memcpy(block, &version, sizeof(version));
        return block + 8;
    }
    return block;
}

Standalone<StringRef> ObjectWriter::toString() const {
    ASSERT(!allocatorFunc);
    return Standalone<StringRef>(StringRef(data, size), arena);
}
