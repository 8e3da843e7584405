#pragma once
// The message of an expected exception, for tests that check texts.

#include "platform/WideStrings.h"

#include <string>

namespace qm::test
{

// The message (UTF-8) of the E that f raises; "<no exception>" when it raises none.
template <class E, class F> std::string MessageOf(F&& f)
{
    try
    {
        f();
    }
    catch (const E& e)
    {
        return Utf16ToUtf8(e.Message());
    }
    return "<no exception>";
}

} // namespace qm::test
