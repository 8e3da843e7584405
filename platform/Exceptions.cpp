/*
 * Keeps the UTF-16 message and converts it to UTF-8 afresh on each what() call.
 */
#include "platform/Exceptions.h"

#include "platform/WideStrings.h"

namespace qm
{

void Exception::SetMessage(std::u16string message)
{
    fMessage = std::move(message);
    fWhat.clear();
}

// The returned pointer lasts until the next what() or SetMessage call.
const char* Exception::what() const noexcept
{
    try
    {
        fWhat = Utf16ToUtf8(fMessage);
    }
    catch (...)
    {
        return "Exception";
    }
    return fWhat.c_str();
}

} // namespace qm
