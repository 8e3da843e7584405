/*
 * Combines several filters into one, on the descriptor side and on the engine side. A hub engine
 * builds its members from a hub descriptor, or takes over two existing engines, and
 * CreateDescriptor leads back from engines to descriptors. Both classes own their members through
 * raw pointers, so each path that drops a member or fails halfway has to free it. Tests and
 * switches are passed on to the members, while removal can end the hub itself and leave a single
 * member in its place.
 */
#include "server/qmsdFilterEngineHub.h"

#include "foundation/qmllExceptionData.h"
#include "platform/Format.h"

#include <algorithm>

namespace qm
{

namespace
{

// Result when no member carries the identifier, and the starting result of Switch, so an empty hub
// returns it too.
constexpr uint32_t cFilterHandleInvalid = 10050;

TqmBaseFilterEngine* CreateHubEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource)
{
    return qmNew<TqmFilterEngineHub>(aDescriptor, aFieldsSource);
}

} // namespace

QM_CLASS_INFO_AS(TqmFilterDescriptorHub, TqmBaseFilterDescriptor::StaticClass(), TqmFilterDescriptorClassInfo,
                 &TqmBaseFilterDescriptor::NotFromStream)
QM_CLASS_INFO_AS(TqmFilterEngineHub, TqmBaseFilterEngine::StaticClass(), TqmFilterEngineClassInfo,
                 &CreateHubEngine)

// ---------------------------------------------------------------------------------------------------
// TqmFilterDescriptorHub

TqmFilterDescriptorHub::~TqmFilterDescriptorHub()
{
    while (!fdhList.empty())
    {
        qmFree(fdhList.back());
        fdhList.pop_back();
    }
}

void TqmFilterDescriptorHub::AddFilter(TqmBaseFilterDescriptor* aFilter)
{
    fdhList.push_back(aFilter);
}

void TqmFilterDescriptorHub::RemoveFilter(int32_t aIndex)
{
    // The pointer is saved and its entry erased before the free, so the list never holds a freed
    // filter. A bad index throws before anything changes.
    TqmBaseFilterDescriptor* filter = fdhList.at(size_t(aIndex));
    fdhList.erase(fdhList.begin() + aIndex);
    qmFree(filter);
}

void TqmFilterDescriptorHub::RemoveFilter(TqmBaseFilterDescriptor* aFilter)
{
    auto it = std::find(fdhList.begin(), fdhList.end(), aFilter);
    // A filter that is not in the list is left alone and not freed.
    if (it != fdhList.end()) RemoveFilter(int32_t(it - fdhList.begin()));
}

void TqmFilterDescriptorHub::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseFilterDescriptor::WriteInfo(aContainer);
    for (size_t i = 0; i < fdhList.size(); ++i)
        aContainer->AddObject(u"Filters[" + Format(u"%d", {int64_t(i)}) + u"]", fdhList[i]);
}

// ---------------------------------------------------------------------------------------------------
// TqmFilterEngineHub

TqmFilterEngineHub::TqmFilterEngineHub(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource)
    : TqmBaseFilterEngine(aDescriptor, aFieldsSource)
{
    // A null descriptor, as Duplicate passes, or one that is no hub fails the cast and leaves the
    // hub empty.
    if (auto* hub = dynamic_cast<TqmFilterDescriptorHub*>(aDescriptor)) try
        {
            for (int32_t i = 0; i < hub->FilterCount(); ++i)
                fehList.push_back(TqmBaseFilterEngine::CreateFor(hub->fdhGetFilter(i), aFieldsSource));
        }
        catch (...)
        {
            // The destructor does not run when a constructor throws, so the members made so far
            // must be freed here.
            FreeMembers();
            throw;
        }
}

// aFilter1 must not be null, because the hub takes its fields source from it. Both engines belong
// to the hub afterwards.
TqmFilterEngineHub::TqmFilterEngineHub(TqmBaseFilterEngine* aFilter1, TqmBaseFilterEngine* aFilter2)
    : TqmBaseFilterEngine(nullptr, aFilter1->FieldsSource())
{
    fehList = {aFilter1, aFilter2};
}

TqmFilterEngineHub::~TqmFilterEngineHub()
{
    FreeMembers();
}

void TqmFilterEngineHub::FreeMembers()
{
    while (!fehList.empty())
    {
        qmFree(fehList.back());
        fehList.pop_back();
    }
}

bool TqmFilterEngineHub::GetActive()
{
    // One active member is enough; an empty hub counts as inactive.
    return std::any_of(fehList.begin(), fehList.end(), [](TqmBaseFilterEngine* f) { return f->GetActive(); });
}

TqmBaseFilterEngine* TqmFilterEngineHub::Duplicate(IqmFieldsSource* aFieldsSource)
{
    auto* copy = qmNew<TqmFilterEngineHub>(nullptr, aFieldsSource);
    try
    {
        for (TqmBaseFilterEngine* member : fehList)
            copy->fehList.push_back(member->Duplicate(aFieldsSource));
    }
    catch (...)
    {
        // Freeing the half-built copy also frees the members already duplicated into it, as its
        // destructor calls FreeMembers.
        qmFree(copy);
        throw;
    }
    return copy;
}

TqmBaseFilterDescriptor* TqmFilterEngineHub::CreateDescriptor()
{
    auto* hub = qmNew<TqmFilterDescriptorHub>();
    try
    {
        for (TqmBaseFilterEngine* member : fehList)
            hub->AddFilter(member->CreateDescriptor());
    }
    catch (...)
    {
        qmFree(hub);
        throw;
    }
    return hub;
}

bool TqmFilterEngineHub::MatchesBuffer(const void* aBuffer)
{
    // Stops at the first refusal, so later members may not see the buffer. With no members, every
    // buffer matches.
    for (TqmBaseFilterEngine* member : fehList)
        if (!member->MatchesBuffer(aBuffer)) return false;
    return true;
}

uint32_t TqmFilterEngineHub::RemoveFilter(TqmFilterID aFilterID, TqmBaseFilterEngine*& aFilterVar)
{
    if (aFilterID == FilterID()) return TqmBaseFilterEngine::RemoveFilter(aFilterID, aFilterVar);
    // Compares the identifiers of direct members only; a hub nested as a member is not searched
    // inside.
    auto it = std::find_if(fehList.begin(), fehList.end(),
                           [&](TqmBaseFilterEngine* f) { return f->FilterID() == aFilterID; });
    if (it == fehList.end()) return cFilterHandleInvalid;
    TqmBaseFilterEngine* member = *it;
    fehList.erase(it);
    qmFree(member);
    if (fehList.size() <= 1)
    {
        // For members A and B, removing A puts B into aFilterVar and frees the hub. With two or
        // more members left, aFilterVar keeps its value and the hub lives on.
        aFilterVar = fehList.empty() ? nullptr : fehList.front();
        // Must come before the free: the destructor frees whatever is still listed, which would
        // include the survivor just handed out. After this the caller may go on only through
        // aFilterVar.
        fehList.clear();
        qmFree(this);
    }
    return 0;
}

uint32_t TqmFilterEngineHub::Switch(TqmFilterID aFilterID, bool aActivate)
{
    uint32_t result = cFilterHandleInvalid;
    for (TqmBaseFilterEngine* member : fehList)
    {
        result = aActivate ? member->ActivateFilter(aFilterID) : member->DeactivateFilter(aFilterID);
        // A nonzero identifier ends the search at the first member that answers 0. Identifier 0
        // never breaks off, so the call reaches every member.
        if (aFilterID != 0 && result == 0) break;
    }
    return result;
}

uint32_t TqmFilterEngineHub::ActivateFilter(TqmFilterID aFilterID)
{
    return Switch(aFilterID, true);
}

uint32_t TqmFilterEngineHub::DeactivateFilter(TqmFilterID aFilterID)
{
    return Switch(aFilterID, false);
}

void TqmFilterEngineHub::Disconnect()
{
    TqmBaseFilterEngine::Disconnect();
    for (TqmBaseFilterEngine* member : fehList)
        member->Disconnect();
}

bool TqmFilterEngineHub::IsEvalLocal()
{
    // With members of both kinds, this and IsEvalRemote are both true, so neither answer excludes
    // the other.
    return std::any_of(fehList.begin(), fehList.end(),
                       [](TqmBaseFilterEngine* f) { return f->IsEvalLocal(); });
}

bool TqmFilterEngineHub::IsEvalRemote()
{
    return std::any_of(fehList.begin(), fehList.end(),
                       [](TqmBaseFilterEngine* f) { return f->IsEvalRemote(); });
}

void qmRegisterFilterHubs()
{
    TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmFilterDescriptorHub::StaticClass());
    TqmBaseRegisterableEngine::RegisterEngine(TqmFilterEngineHub::StaticClass());
}

void qmUnregisterFilterHubs()
{
    // Reverse of the registration order.
    TqmBaseRegisterableEngine::UnregisterEngine(TqmFilterEngineHub::StaticClass());
    TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmFilterDescriptorHub::StaticClass());
}

} // namespace qm
