// Date and time sources. Stored forms: Date a 32-bit day number (0001-01-01 is day 1), Time a 32-bit
// count of milliseconds since midnight, DateTime a Double holding day number × 86400000 + milliseconds.
// Text and Double targets see the platform's date-time value (days since 1899-12-30, day 693594).
// A cross-type pair that has nothing to carry over (a date into a time, a time into a date) exists in
// best fit only and answers "no value", so the caller stores the target's default or NULL.

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "foundation/qmllUtils.h"
#include "platform/DateTime.h"

#include <climits>
#include <cmath>

namespace qm
{

QM_FIELD_MAPPER_CLASS_INFO(TqmDateMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmTimeMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmDateTimeMapper)

namespace
{

// The day number of a date of the proleptic Gregorian calendar, for years beyond the platform's.
int64_t DayNumberOf(int64_t aYear, int64_t aMonth, int64_t aDay)
{
    aYear -= aMonth <= 2;
    const int64_t era = (aYear >= 0 ? aYear : aYear - 399) / 400;
    const int64_t yearOfEra = aYear - era * 400;
    const int64_t dayOfYear = (153 * (aMonth + (aMonth > 2 ? -3 : 9)) + 2) / 5 + aDay - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 306 days from 0000-03-01 to 0001-01-01, which is day 1.
    return era * 146097 + dayOfEra - 306 + 1;
}

TDateTime DateValueOf(int32_t aDayNumber)
{
    return double(aDayNumber) - DateDelta;
}

// The value a day number is formatted from: every day before 0001-01-01 reads as the day before it,
// which the calendar shows as no date (the lowest day numbers would not even fit its arithmetic).
TDateTime DateTextValueOf(int32_t aDayNumber)
{
    return DateValueOf(aDayNumber < 1 ? 0 : aDayNumber);
}

TDateTime TimeValueOf(int32_t aMilliseconds)
{
    return double(aMilliseconds) / MSecsPerDay;
}

// The parts of a stored DateTime, exactly: whole days and the milliseconds left (both toward zero),
// and whether a fraction of a millisecond was left too.
struct TDateTimeParts
{
    long double Days;
    long double Milliseconds;
    bool Fraction;
};

// Only for a finite value.
TDateTimeParts PartsOf(double aStored)
{
    const long double milliseconds =
        std::fmod(static_cast<long double>(aStored), static_cast<long double>(MSecsPerDay));
    return {(static_cast<long double>(aStored) - milliseconds) / MSecsPerDay, std::trunc(milliseconds),
            milliseconds != std::trunc(milliseconds)};
}

// The platform's value of a stored DateTime; false for a value that is no date of the time stamp.
bool DateTimeValueOf(double aStored, TDateTime& aValue)
{
    if (!std::isfinite(aStored)) return false;
    const TDateTimeParts parts = PartsOf(aStored);
    if (parts.Days < 1 || parts.Days > INT32_MAX || parts.Milliseconds < 0) return false;
    aValue = TimeStampToDateTime(qmMakeTimeStamp(int32_t(parts.Days), int32_t(parts.Milliseconds)));
    return true;
}

// Texts at least as wide as any date's, time's or date and time's in the settings: every month and
// weekday with two-digit days, years of one to five digits, and a day before 0001-01-01; every hour at
// its widest minutes, seconds and milliseconds.
std::vector<std::u16string> WidestDateTexts(const FormatSettings& aSettings)
{
    std::vector<std::u16string> texts = {DateToStr(DateValueOf(0), aSettings)};
    for (int year : {1, 9999, 65535})
        for (int month = 1; month <= 12; ++month)
            for (int day = 22; day <= 28; ++day)
                texts.push_back(DateToStr(DateValueOf(int32_t(DayNumberOf(year, month, day))), aSettings));
    return texts;
}

std::vector<std::u16string> WidestTimeTexts(const FormatSettings& aSettings)
{
    std::vector<std::u16string> texts;
    for (int hour = 0; hour < 24; ++hour)
        texts.push_back(TimeToStr(EncodeTime(uint16_t(hour), 59, 59, 999), aSettings));
    return texts;
}

// ---------------------------------------------------------------------------------------------------
// Routines without state

uint32_t NothingToCarry(const void*, void*)
{
    return qmMappedNoValue;
}

uint32_t DateToDateTime(const void* aSource, void* aTarget)
{
    qmStoreValue(aTarget, double(int64_t(qmLoadValue<int32_t>(aSource)) * MSecsPerDay));
    return qmMappedOk;
}

// The date part; checking refuses any time of day. A value that is not finite is no date at all.
template <bool BestFit> uint32_t DateTimeToDate(const void* aSource, void* aTarget)
{
    const double stored = qmLoadValue<double>(aSource);
    if (!std::isfinite(stored)) return qmFieldTransformationErrorCode;
    const TDateTimeParts parts = PartsOf(stored);
    if (!BestFit && (parts.Milliseconds != 0 || parts.Fraction)) return qmFieldTransformationErrorCode;
    long double day = parts.Days;
    if (day < INT32_MIN || day > INT32_MAX)
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        day = day < 0 ? INT32_MIN : INT32_MAX;
    }
    qmStoreValue(aTarget, int32_t(day));
    return qmMappedOk;
}

// The time of day; checking refuses a value with a date part.
template <bool BestFit> uint32_t DateTimeToTime(const void* aSource, void* aTarget)
{
    const double stored = qmLoadValue<double>(aSource);
    if (!std::isfinite(stored)) return qmFieldTransformationErrorCode;
    const TDateTimeParts parts = PartsOf(stored);
    if (!BestFit && parts.Days != 0) return qmFieldTransformationErrorCode;
    qmStoreValue(aTarget, int32_t(parts.Milliseconds));
    return qmMappedOk;
}

uint32_t DateTimeToDouble(const void* aSource, void* aTarget)
{
    TDateTime value;
    if (!DateTimeValueOf(qmLoadValue<double>(aSource), value)) return qmFieldTransformationErrorCode;
    qmStoreValue(aTarget, value);
    return qmMappedOk;
}

// ---------------------------------------------------------------------------------------------------
// Text targets

enum class TDateKind
{
    Date,
    Time,
    DateTime,
};

template <class TClass, TDateKind Kind> class TDateTextMapper final : public TClass
{
  public:
    explicit TDateTextMapper(const TqmMapperRequest& aRequest)
        : fSettings(&qmFieldFormatSettings(aRequest.TargetField)),
          fText(TqmTextTarget::Of(aRequest.TargetField)),
          fAction(qmMapperAction(TClass::StaticClass(), qmToRoutineName(fText.Type), u"WideCharToMultiByte"))
    {
        fTextBestFit = aRequest.BestFit() || WidestLength() <= fText.Capacity();
    }

    TqmMappingMethod Method() const { return qmInstanceMethod<&TDateTextMapper::ToText>(this); }

  private:
    int32_t WidestLength() const
    {
        if constexpr (Kind == TDateKind::Date) return qmWidestLength(fText, WidestDateTexts(*fSettings));
        if constexpr (Kind == TDateKind::Time) return qmWidestLength(fText, WidestTimeTexts(*fSettings));
        // The date, a blank and the time; in an 8-bit form the blank is one byte.
        const int32_t date = qmWidestLength(fText, WidestDateTexts(*fSettings));
        const int32_t time = qmWidestLength(fText, WidestTimeTexts(*fSettings));
        return date == INT32_MAX || time == INT32_MAX ? INT32_MAX : date + 1 + time;
    }

    uint32_t ToText(const void* aSource, void* aTarget) const
    {
        std::u16string text;
        if constexpr (Kind == TDateKind::Date)
            text = DateToStr(DateTextValueOf(qmLoadValue<int32_t>(aSource)), *fSettings);
        else if constexpr (Kind == TDateKind::Time)
            text = TimeToStr(TimeValueOf(qmLoadValue<int32_t>(aSource)), *fSettings);
        else
        {
            TDateTime value;
            if (!DateTimeValueOf(qmLoadValue<double>(aSource), value)) return qmFieldTransformationErrorCode;
            text = DateTimeToStr(value, *fSettings);
        }
        return fText.Store(aTarget, text, fTextBestFit, fAction);
    }

    const FormatSettings* fSettings;
    TqmTextTarget fText;
    std::u16string fAction;
    bool fTextBestFit = false;
};

// What the three classes share: the copy of their own type, the byte array (at least 8 bytes) and the
// text targets; the rest is aOther's.
template <class TClass, TDateKind Kind, int Width>
TqmBaseFieldMapper* ProvideDateMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper,
                                      TqmFieldType aSourceType,
                                      TqmMappingMethod (*aOther)(const TqmMapperRequest&))
{
    aMapper.Clear();
    if (aRequest.SourceField->FieldType() != aSourceType) return nullptr;
    const TqmFieldType target = aRequest.TargetField->FieldType();
    if (target == aSourceType)
        aMapper = qmClassMethod<&qmCopyBytes<Width>>(TClass::StaticClass());
    else if (target == qmtByteArray)
    {
        if (aRequest.TargetField->Units() >= 8)
            aMapper = qmClassMethod<&qmCopyBytes<Width>>(TClass::StaticClass());
    }
    else if (qmStringFieldTypes.Contains(target))
    {
        auto* instance = qmNew<TDateTextMapper<TClass, Kind>>(aRequest);
        aMapper = instance->Method();
        return instance;
    }
    else
        aMapper = aOther(aRequest);
    return nullptr;
}

} // namespace

TqmBaseFieldMapper* TqmDateMapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    return ProvideDateMapper<TqmDateMapper, TDateKind::Date, 4>(
        aRequest, aMapper, qmtDate,
        [](const TqmMapperRequest& aRequest) -> TqmMappingMethod
        {
            switch (aRequest.TargetField->FieldType())
            {
            case qmtDateTime:
                return qmClassMethod<&DateToDateTime>(StaticClass());
            case qmtTime:
                if (aRequest.BestFit()) return qmClassMethod<&NothingToCarry>(StaticClass());
                return {};
            default:
                return {};
            }
        });
}

TqmBaseFieldMapper* TqmTimeMapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    return ProvideDateMapper<TqmTimeMapper, TDateKind::Time, 4>(
        aRequest, aMapper, qmtTime,
        [](const TqmMapperRequest& aRequest) -> TqmMappingMethod
        {
            const TqmFieldType target = aRequest.TargetField->FieldType();
            if ((target == qmtDate || target == qmtDateTime) && aRequest.BestFit())
                return qmClassMethod<&NothingToCarry>(StaticClass());
            return {};
        });
}

TqmBaseFieldMapper* TqmDateTimeMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                     TqmMappingMethod& aMapper)
{
    return ProvideDateMapper<TqmDateTimeMapper, TDateKind::DateTime, 8>(
        aRequest, aMapper, qmtDateTime,
        [](const TqmMapperRequest& aRequest) -> TqmMappingMethod
        {
            const bool bestFit = aRequest.BestFit();
            switch (aRequest.TargetField->FieldType())
            {
            case qmtDate:
                return qmClassMethod<&DateTimeToDate<true>, &DateTimeToDate<false>>(StaticClass(), bestFit);
            case qmtTime:
                return qmClassMethod<&DateTimeToTime<true>, &DateTimeToTime<false>>(StaticClass(), bestFit);
            case qmtDouble:
                return qmClassMethod<&DateTimeToDouble>(StaticClass());
            default:
                return {};
            }
        });
}

} // namespace qm
