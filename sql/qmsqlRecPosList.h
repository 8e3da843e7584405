#pragma once
// The record ids of one run of equal keys in a merge join. Grows by a fixed step; Clear keeps the room,
// so a join's runs reuse one buffer.

#include <cstdint>
#include <memory>

namespace qm
{

class TqmSqlRecPosList
{
  public:
    static constexpr int32_t cGrowBy = 512;

    void Add(int64_t P);
    void Clear() { FCount = 0; }
    int32_t Count() const { return FCount; }
    int32_t Capacity() const { return FBufferCount; }
    const int64_t* Buffer() const { return FBuffer.get(); }
    int64_t operator[](int32_t aIndex) const { return FBuffer[size_t(aIndex)]; }

  private:
    std::unique_ptr<int64_t[]> FBuffer;
    int32_t FCount = 0;
    int32_t FBufferCount = 0;
};

} // namespace qm
