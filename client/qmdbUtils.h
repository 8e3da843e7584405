#pragma once
// Small helpers of the client components: a list held in its update state for a scope, a step run when
// a scope is left (also by an exception), and the case-blind name comparison of aliases, tables and
// indexes.

#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"

#include <string_view>
#include <utility>

namespace qm
{

// BeginUpdate now (emptying the list when asked), EndUpdate when the scope ends.
class TqmListUpdate
{
  public:
    explicit TqmListUpdate(TStrings& aList, bool aClear = true) : fList(aList)
    {
        fList.BeginUpdate();
        if (aClear) fList.Clear();
    }
    ~TqmListUpdate() { fList.EndUpdate(); }
    TqmListUpdate(const TqmListUpdate&) = delete;
    TqmListUpdate& operator=(const TqmListUpdate&) = delete;

  private:
    TStrings& fList;
};

// Runs its step when the scope is left; the step must not raise.
template <class F> class TqmScopeExit
{
  public:
    explicit TqmScopeExit(F aStep) : fStep(std::move(aStep)) {}
    ~TqmScopeExit() { fStep(); }
    TqmScopeExit(const TqmScopeExit&) = delete;
    TqmScopeExit& operator=(const TqmScopeExit&) = delete;

  private:
    F fStep;
};

// An internal consistency check of the client components; it never fails in correct use.
inline void qmdbAssert(bool aCondition, const char16_t* aWhat)
{
    if (!aCondition) throw EAssertionFailed(aWhat);
}

// Letter case ignored.
inline bool qmdbSameText(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && qmCompareStringLocaleIC(a, b) == 0;
}

} // namespace qm
