#pragma once
// Small helpers of the file-system tests.

#include "platform/FileSystem.h"

#include <functional>
#include <string>
#include <string_view>

namespace qm::test
{

// The whole content of an open file.
inline std::string Text(File& file)
{
    std::string data(size_t(file.Size()), '\0');
    data.resize(file.ReadAt(0, data.data(), data.size()));
    return data;
}

inline void Put(File& file, uint64_t offset, std::string_view data)
{
    file.WriteAt(offset, data.data(), data.size());
}

// Runs call and returns the errno of the EOSError it raised (0 when it did not raise).
inline int ErrorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const EOSError& e)
    {
        return int(e.ErrorCode());
    }
    return 0;
}

} // namespace qm::test
