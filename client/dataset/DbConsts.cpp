/*
 * Composes the text of a framework error and throws it: DatabaseErrorFmt fills in the arguments
 * first, then DatabaseError puts the component's name in front and throws.
 */
#include "client/dataset/DbConsts.h"

#include "foundation/qmllComponent.h"

namespace qm
{

void DatabaseError(std::u16string_view aMessage, const TComponent* aComponent)
{
    if (aComponent && !aComponent->Name().empty())
        throw EDatabaseError(Format(u"%s: %s", {aComponent->Name(), aMessage}));
    throw EDatabaseError(std::u16string(aMessage));
}

void DatabaseErrorFmt(std::u16string_view aMessage, std::initializer_list<FormatArg> aArgs,
                      const TComponent* aComponent)
{
    DatabaseError(Format(aMessage, aArgs), aComponent);
}

} // namespace qm
