/*
 * Builds a small order database in memory and supplies the SQL to load and query it in two
 * dialects. Generate fills a TData from one seeded random stream, ForEachRow then flattens it into
 * lists of TValue, and each list carries the index of its table in Tables(). Three things must
 * therefore stay in step: the order of the entries in Tables(), the column order in both CREATE
 * TABLE texts, and the value order in ForEachRow. The constants in Queries() also rely on the
 * words and date ranges that Generate draws. Text values are pointers into the TData, so it must
 * outlive every row taken from it.
 */
#pragma once
// TPC-H-like tables and queries, shared by the join benchmark and the tests that check the queries'
// answers: seeded rows shaped like the benchmark's (eight tables, primary keys only; scale factor 1
// would be 1,500,000 orders) and the seven queries Q1, Q3, Q5, Q6, Q10, Q12 and Q14 in our grammar and
// in SQLite's. Dates are day numbers from 1992-01-01; prices and rates are doubles.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qm::tpch
{

// Region keys start at 0 and equal the row's index, so a nation can name its region by array
// position.
struct TRegion
{
    int32_t Key;
    std::string Name;
};
// Keys run from 0 to 24, like the index in Nations; Region holds a TRegion key.
struct TNation
{
    int32_t Key;
    std::string Name;
    int32_t Region;
};
// Supplier keys start at 1, so the row for key k sits at index k - 1. Nation holds a TNation key,
// which starts at 0.
struct TSupplier
{
    int32_t Key;
    std::string Name;
    int32_t Nation;
    double AcctBal;
};
// The members are grouped by type, not in the column order of the customer table; ForEachRow puts
// Nation between Address and Phone.
struct TCustomer
{
    int32_t Key;
    std::string Name, Address, Phone, Segment, Comment;
    int32_t Nation;
    double AcctBal;
};
// Generate looks up a part's price by key, at index Key - 1, so the rows must stay in key order
// without gaps.
struct TPart
{
    int32_t Key;
    std::string Type;
    double RetailPrice;
};
// Key has gaps and is no index into Orders. TotalPrice is derived from the order's lines, so it is
// complete only once all of them are generated.
struct TOrder
{
    int32_t Key, Cust, Date, ShipPriority;
    std::string Priority;
    double TotalPrice;
};
// Order and Line together identify a row, since line numbers start again at 1 in each order. The
// table has the part and supplier columns before the line number, unlike the members here.
struct TLineitem
{
    int32_t Order, Line, Part, Supp;
    double Quantity, ExtendedPrice, Discount, Tax;
    std::string ReturnFlag, LineStatus, ShipMode;
    int32_t ShipDate, CommitDate, ReceiptDate;
};

// Owns every string that the TValue rows point to. Changing, moving or destroying it while such
// rows are in use can leave their Text pointers dangling.
struct TData
{
    std::vector<TRegion> Regions;
    std::vector<TNation> Nations;
    std::vector<TSupplier> Suppliers;
    std::vector<TCustomer> Customers;
    std::vector<TPart> Parts;
    std::vector<TOrder> Orders;
    std::vector<TLineitem> Lineitems;
};

// Days from 1992-01-01 to the date (Gregorian).
inline int32_t Day(int32_t aYear, int32_t aMonth, int32_t aDay)
{
    // Counts days on a calendar whose year begins in March, which puts the leap day last, where it
    // shifts no later month of that year.
    auto civil = [](int32_t y, int32_t m, int32_t d)
    {
        // January and February belong to the year before: 1992-01-01 is counted in year 1991, as
        // its eleventh month.
        y -= m <= 2;
        // Division truncates toward zero, so a negative year is lowered by 399 first to round
        // down; yoe then stays within 0 to 399.
        const int32_t era = (y >= 0 ? y : y - 399) / 400;
        const int32_t yoe = y - era * 400;
        // Months count from March as 0, and the fraction reproduces the 31 and 30 day pattern:
        // March gives 2 / 5 = 0, April 155 / 5 = 31, May 308 / 5 = 61 days before the month.
        const int32_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // 400 Gregorian years have 146097 days: 400 * 365 plus 97 leap days.
        return era * 146097 + doe;
    };
    // Subtracting the start date cancels the arbitrary origin of the count. Day(1992, 3, 1) is
    // 727563 - 727503 = 60, the 31 days of January and the 29 of February.
    return civil(aYear, aMonth, aDay) - civil(1992, 1, 1);
}

// The inverse of Day for days from 0 on; the walk goes only forward. Day 60 passes January (31)
// and leap February (29), leaves 0 and gives 1992-03-01.
inline std::string DateText(int32_t aDay)
{
    // Walk from 1992-01-01: a few years and months at most.
    static const int32_t cMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t year = 1992, month = 1, day = 1, left = aDay;
    for (;;)
    {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int32_t yearDays = leap ? 366 : 365;
        if (left < yearDays) break;
        left -= yearDays;
        ++year;
    }
    // What is left is less than the length of the year, so this loop ends by December at the
    // latest and month - 1 stays inside cMonthDays.
    for (;;)
    {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int32_t days = cMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
        if (left < days) break;
        left -= days;
        ++month;
    }
    day += left;
    // Room for any int, so the compiler sees no truncation.
    char text[40];
    // The zero padding matters: SQLite compares these dates as texts, and only with fixed widths
    // does text order match date order.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// aOrders orders (scale factor 0.1 has 150,000), the other tables in the benchmark's proportions.
inline TData Generate(int32_t aOrders, uint32_t aSeed)
{
    // Everything is drawn from one generator, so adding, removing or moving a draw changes the
    // values drawn after it, even with the same seed.
    TData data;
    std::mt19937 random(aSeed);
    // Both ends are included, and aLow must not exceed aHigh. The modulo works directly on the
    // generator's output, whose sequence the C++ standard fixes, while the algorithm of
    // uniform_int_distribution is left to each library.
    auto pick = [&](int32_t aLow, int32_t aHigh)
    { return aLow + int32_t(random() % uint32_t(aHigh - aLow + 1)); };
    // Draws whole cents and then divides, so money(-999, 9999) picks from -99900 to 999900 and
    // gives -999.00 to 9999.00.
    auto money = [&](int32_t aLow, int32_t aHigh) { return pick(aLow * 100, aHigh * 100) / 100.0; };
    static const char* const cRegions[] = {"AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"};
    static const char* const cNations[] = {
        "ALGERIA", "ARGENTINA", "BRAZIL",         "CANADA",       "EGYPT", "ETHIOPIA", "FRANCE",
        "GERMANY", "INDIA",     "INDONESIA",      "IRAN",         "IRAQ",  "JAPAN",    "JORDAN",
        "KENYA",   "MOROCCO",   "MOZAMBIQUE",     "PERU",         "CHINA", "ROMANIA",  "SAUDI ARABIA",
        "VIETNAM", "RUSSIA",    "UNITED KINGDOM", "UNITED STATES"};
    // Runs parallel to cNations: entry 18 is 2, which places CHINA in ASIA. Five nations have
    // region 2, so Q5 returns five rows at most.
    static const int32_t cNationRegion[] = {0, 1, 1, 1, 4, 0, 3, 3, 2, 2, 4, 4, 2,
                                            4, 0, 0, 0, 1, 2, 3, 4, 2, 3, 3, 1};
    // Q3, Q12 and Q14 filter on words from these lists (BUILDING, MAIL and SHIP, 1-URGENT and
    // 2-HIGH, PROMO). Renaming one here without the query changes the answer or empties it.
    static const char* const cSegments[] = {"AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"};
    static const char* const cPriorities[] = {"1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"};
    static const char* const cModes[] = {"REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"};
    static const char* const cType1[] = {"STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"};
    static const char* const cType2[] = {"ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED"};
    static const char* const cType3[] = {"TIN", "NICKEL", "BRASS", "STEEL", "COPPER"};
    for (int32_t i = 0; i < 5; ++i)
        data.Regions.push_back({i, cRegions[i]});
    for (int32_t i = 0; i < 25; ++i)
        data.Nations.push_back({i, cNations[i], cNationRegion[i]});
    // 150,000 orders give 1,000 suppliers, 15,000 customers and 20,000 parts. The minimum of 10
    // keeps the ranges drawn from 1 to these counts valid for tiny or zero order counts.
    const int32_t suppliers = std::max(10, aOrders / 150);
    const int32_t customers = std::max(10, aOrders / 10);
    const int32_t parts = std::max(10, aOrders * 2 / 15);
    char text[64];
    for (int32_t i = 1; i <= suppliers; ++i)
    {
        std::snprintf(text, sizeof text, "Supplier#%09d", i);
        data.Suppliers.push_back({i, text, pick(0, 24), money(-999, 9999)});
    }
    for (int32_t i = 1; i <= customers; ++i)
    {
        TCustomer c;
        c.Key = i;
        std::snprintf(text, sizeof text, "Customer#%09d", i);
        c.Name = text;
        std::snprintf(text, sizeof text, "addr %u", unsigned(random() % 100000));
        c.Address = text;
        c.Nation = pick(0, 24);
        // The first group follows from the nation, 10 to 34, so customers of one nation share it.
        std::snprintf(text, sizeof text, "%02d-%03d-%04d", 10 + c.Nation, pick(100, 999), pick(1000, 9999));
        c.Phone = text;
        c.AcctBal = money(-999, 9999);
        c.Segment = cSegments[pick(0, 4)];
        std::snprintf(text, sizeof text, "comment %u", unsigned(random() % 1000000));
        c.Comment = text;
        data.Customers.push_back(c);
    }
    for (int32_t i = 1; i <= parts; ++i)
    {
        // The word from cType1 must come first, because Q14 looks for the prefix PROMO. The
        // longest result, STANDARD BURNISHED NICKEL, has 25 characters and just fills p_type
        // VARCHAR(25).
        std::string type =
            std::string(cType1[pick(0, 5)]) + " " + cType2[pick(0, 4)] + " " + cType3[pick(0, 4)];
        // The price depends on the key alone and is computed in cents: part 1234 gives 90000 + 123
        // + 23400 = 113523, so 1135.23.
        data.Parts.push_back({i, type, (90000 + (i / 10) % 20001 + 100 * (i % 1000)) / 100.0});
    }
    // This is day 2405. With at most 121 days to shipping and 30 more to receipt, the last
    // possible receipt is day 2556, which is 1998-12-31.
    const int32_t lastOrderDate = Day(1998, 8, 2);
    // Day 1263, the data's notion of today: it decides which lines count as received or shipped.
    const int32_t current = Day(1995, 6, 17);
    for (int32_t o = 1; o <= aOrders; ++o)
    {
        TOrder order;
        // Sparse keys as the benchmark's: 8 of every 32.
        order.Key = (o - 1) / 8 * 32 + (o - 1) % 8 + 1;
        order.Cust = pick(1, customers);
        order.Date = pick(0, lastOrderDate);
        order.Priority = cPriorities[pick(0, 4)];
        order.ShipPriority = 0;
        order.TotalPrice = 0;
        const int32_t lines = pick(1, 7);
        for (int32_t l = 1; l <= lines; ++l)
        {
            TLineitem item;
            item.Order = order.Key;
            item.Line = l;
            item.Part = pick(1, parts);
            item.Supp = pick(1, suppliers);
            item.Quantity = pick(1, 50);
            // Part keys start at 1 and follow the order of Parts, so the key minus 1 is the index.
            item.ExtendedPrice = item.Quantity * data.Parts[size_t(item.Part - 1)].RetailPrice;
            // Dividing a whole number by 100.0 gives the double nearest to the decimal, the same
            // one a correctly rounded literal 0.05 or 0.07 gives. Q6 depends on this, as its
            // BETWEEN includes both bounds.
            item.Discount = pick(0, 10) / 100.0;
            item.Tax = pick(0, 8) / 100.0;
            item.ShipDate = order.Date + pick(1, 121);
            // Drawn independently of the ship date, so a line may ship or arrive after its commit
            // date; Q12 selects lines shipped before it and received after it.
            item.CommitDate = order.Date + pick(30, 90);
            item.ReceiptDate = item.ShipDate + pick(1, 30);
            // The coin is tossed only for received lines, so the number of draws per line varies.
            item.ReturnFlag = item.ReceiptDate <= current ? (pick(0, 1) ? "R" : "A") : "N";
            // A line shipped on day 1260 and received on day 1270 is N and F. A received line has
            // always shipped, so R and A occur only with F, and Q1 has at most four groups.
            item.LineStatus = item.ShipDate > current ? "O" : "F";
            item.ShipMode = cModes[pick(0, 6)];
            order.TotalPrice += item.ExtendedPrice * (1 + item.Tax) * (1 - item.Discount);
            data.Lineitems.push_back(item);
        }
        // Added after its lines, because push_back copies the order and TotalPrice must be final
        // by then.
        data.Orders.push_back(order);
    }
    return data;
}

// The tables: our CREATE TABLE, then SQLite's (an integer key as INTEGER PRIMARY KEY, dates as ISO
// texts, "%s" where a text column's collation goes).
struct TTable
{
    // The lower-case table name, as it stands in both CREATE TABLE texts.
    const char* Name;
    const char16_t* Ours;
    // The number of "%s" differs: one for region, three for lineitem, five for customer. Code that
    // fills them in has to cover the largest count.
    const char* Theirs;
};

// The list is built on the first call and lives until the program ends, so the reference can be
// kept. An entry's position is the table index that ForEachRow passes.
inline const std::vector<TTable>& Tables()
{
    static const std::vector<TTable> tables = {
        {"region",
         u"CREATE TABLE region (r_regionkey INTEGER, r_name VARCHAR(25), PRIMARY KEY (r_regionkey))",
         "CREATE TABLE region (r_regionkey INTEGER PRIMARY KEY, r_name TEXT%s)"},
        {"nation",
         u"CREATE TABLE nation (n_nationkey INTEGER, n_name VARCHAR(25), n_regionkey INTEGER, "
         u"PRIMARY KEY (n_nationkey))",
         "CREATE TABLE nation (n_nationkey INTEGER PRIMARY KEY, n_name TEXT%s, n_regionkey INTEGER)"},
        {"supplier",
         u"CREATE TABLE supplier (s_suppkey INTEGER, s_name VARCHAR(25), s_nationkey INTEGER, "
         u"s_acctbal DOUBLE PRECISION, PRIMARY KEY (s_suppkey))",
         "CREATE TABLE supplier (s_suppkey INTEGER PRIMARY KEY, s_name TEXT%s, s_nationkey INTEGER, "
         "s_acctbal REAL)"},
        {"customer",
         u"CREATE TABLE customer (c_custkey INTEGER, c_name VARCHAR(25), c_address VARCHAR(40), "
         u"c_nationkey INTEGER, c_phone VARCHAR(15), c_acctbal DOUBLE PRECISION, c_mktsegment VARCHAR(10), "
         u"c_comment VARCHAR(117), PRIMARY KEY (c_custkey))",
         "CREATE TABLE customer (c_custkey INTEGER PRIMARY KEY, c_name TEXT%s, c_address TEXT%s, "
         "c_nationkey INTEGER, c_phone TEXT%s, c_acctbal REAL, c_mktsegment TEXT%s, c_comment TEXT%s)"},
        {"part",
         u"CREATE TABLE part (p_partkey INTEGER, p_type VARCHAR(25), p_retailprice DOUBLE PRECISION, "
         u"PRIMARY KEY (p_partkey))",
         "CREATE TABLE part (p_partkey INTEGER PRIMARY KEY, p_type TEXT%s, p_retailprice REAL)"},
        {"orders",
         u"CREATE TABLE orders (o_orderkey INTEGER, o_custkey INTEGER, o_totalprice DOUBLE PRECISION, "
         u"o_orderdate DATE, o_orderpriority VARCHAR(15), o_shippriority INTEGER, PRIMARY KEY (o_orderkey))",
         "CREATE TABLE orders (o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER, o_totalprice REAL, "
         "o_orderdate TEXT, o_orderpriority TEXT%s, o_shippriority INTEGER)"},
        {"lineitem",
         u"CREATE TABLE lineitem (l_orderkey INTEGER, l_partkey INTEGER, l_suppkey INTEGER, "
         u"l_linenumber INTEGER, l_quantity DOUBLE PRECISION, l_extendedprice DOUBLE PRECISION, "
         u"l_discount DOUBLE PRECISION, l_tax DOUBLE PRECISION, l_returnflag CHAR(1), l_linestatus CHAR(1), "
         u"l_shipdate DATE, l_commitdate DATE, l_receiptdate DATE, l_shipmode VARCHAR(10), "
         u"PRIMARY KEY (l_orderkey, l_linenumber))",
         "CREATE TABLE lineitem (l_orderkey INTEGER, l_partkey INTEGER, l_suppkey INTEGER, "
         "l_linenumber INTEGER, l_quantity REAL, l_extendedprice REAL, l_discount REAL, l_tax REAL, "
         "l_returnflag TEXT%s, l_linestatus TEXT%s, l_shipdate TEXT, l_commitdate TEXT, l_receiptdate TEXT, "
         "l_shipmode TEXT%s, PRIMARY KEY (l_orderkey, l_linenumber))"},
    };
    return tables;
}

// One column value of a row: an integer, a double, a text or a date (day number).
struct TValue
{
    // Tells which member holds the value; the helpers below set the others to zero or null.
    enum TKind : uint8_t
    {
        kInt,
        kDouble,
        kText,
        kDate,
    } Kind;
    // Holds the number for kInt and the day number for kDate, so a reader must check Kind before
    // taking it as a plain integer.
    int64_t Int = 0;
    double Double = 0;
    // Not owned: points at a string inside the TData.
    const std::string* Text = nullptr;
};

inline TValue Int(int64_t aValue)
{
    return {TValue::kInt, aValue, 0, nullptr};
}
inline TValue Dbl(double aValue)
{
    return {TValue::kDouble, 0, aValue, nullptr};
}
// Keeps the address of aValue, so it must be given a string that outlives the value, never a
// temporary.
inline TValue Txt(const std::string& aValue)
{
    return {TValue::kText, 0, 0, &aValue};
}
// Stores the day unconverted; a side that keeps dates as ISO texts can turn it into one with
// DateText.
inline TValue Dt(int32_t aDay)
{
    return {TValue::kDate, aDay, 0, nullptr};
}

// Calls aRow (table index in Tables(), the row's values in column order) for every row.
template <class F> void ForEachRow(const TData& d, F aRow)
{
    // One vector serves all rows, which saves an allocation for most of them. Each assignment
    // overwrites the previous row, so aRow must copy what it wants to keep.
    std::vector<TValue> v;
    for (const TRegion& r : d.Regions)
        aRow(0, v = {Int(r.Key), Txt(r.Name)});
    for (const TNation& n : d.Nations)
        aRow(1, v = {Int(n.Key), Txt(n.Name), Int(n.Region)});
    for (const TSupplier& s : d.Suppliers)
        aRow(2, v = {Int(s.Key), Txt(s.Name), Int(s.Nation), Dbl(s.AcctBal)});
    for (const TCustomer& c : d.Customers)
        aRow(3, v = {Int(c.Key), Txt(c.Name), Txt(c.Address), Int(c.Nation), Txt(c.Phone), Dbl(c.AcctBal),
                     Txt(c.Segment), Txt(c.Comment)});
    for (const TPart& p : d.Parts)
        aRow(4, v = {Int(p.Key), Txt(p.Type), Dbl(p.RetailPrice)});
    // The total price comes before the date here, following the CREATE TABLE text and not the
    // members of TOrder.
    for (const TOrder& o : d.Orders)
        aRow(5, v = {Int(o.Key), Int(o.Cust), Dbl(o.TotalPrice), Dt(o.Date), Txt(o.Priority),
                     Int(o.ShipPriority)});
    // The line number is the fourth value, after part and supplier. Swapping them would go
    // unnoticed by the types, since all four are integers.
    for (const TLineitem& l : d.Lineitems)
        aRow(6, v = {Int(l.Order), Int(l.Part), Int(l.Supp), Int(l.Line), Dbl(l.Quantity),
                     Dbl(l.ExtendedPrice), Dbl(l.Discount), Dbl(l.Tax), Txt(l.ReturnFlag), Txt(l.LineStatus),
                     Dt(l.ShipDate), Dt(l.CommitDate), Dt(l.ReceiptDate), Txt(l.ShipMode)});
}

struct TQuery
{
    const char* Name;
    // Our grammar, then SQLite's (dates as ISO texts, LIMIT for TOP).
    const char16_t* Ours;
    // Not a format string, unlike the CREATE TABLE texts: Q14 contains a bare percent sign in LIKE
    // 'PROMO%'.
    const char* Theirs;
};

// Both texts of an entry must ask the same question, so a changed date, constant or row limit has
// to be changed in both. Q3 can match only orders from the 120 days before 1995-03-15, because
// lines ship at most 121 days after the order.
inline const std::vector<TQuery>& Queries()
{
    static const std::vector<TQuery> queries = {
        {"Q1",
         u"SELECT l_returnflag, l_linestatus, SUM(l_quantity) AS sum_qty, SUM(l_extendedprice) AS "
         u"sum_base_price, "
         u"SUM(l_extendedprice * (1 - l_discount)) AS sum_disc_price, "
         u"SUM(l_extendedprice * (1 - l_discount) * (1 + l_tax)) AS sum_charge, AVG(l_quantity) AS avg_qty, "
         u"AVG(l_extendedprice) AS avg_price, AVG(l_discount) AS avg_disc, COUNT(*) AS count_order "
         u"FROM lineitem WHERE l_shipdate <= DATE '1998-09-02' GROUP BY l_returnflag, l_linestatus "
         u"ORDER BY l_returnflag, l_linestatus",
         "SELECT l_returnflag, l_linestatus, SUM(l_quantity) AS sum_qty, SUM(l_extendedprice) AS "
         "sum_base_price, "
         "SUM(l_extendedprice * (1 - l_discount)) AS sum_disc_price, "
         "SUM(l_extendedprice * (1 - l_discount) * (1 + l_tax)) AS sum_charge, AVG(l_quantity) AS avg_qty, "
         "AVG(l_extendedprice) AS avg_price, AVG(l_discount) AS avg_disc, COUNT(*) AS count_order "
         "FROM lineitem WHERE l_shipdate <= '1998-09-02' GROUP BY l_returnflag, l_linestatus "
         "ORDER BY l_returnflag, l_linestatus"},
        {"Q3",
         u"SELECT TOP 10 l_orderkey, SUM(l_extendedprice * (1 - l_discount)) AS revenue, o_orderdate, "
         u"o_shippriority FROM customer, orders, lineitem WHERE c_mktsegment = 'BUILDING' AND "
         u"c_custkey = o_custkey AND l_orderkey = o_orderkey AND o_orderdate < DATE '1995-03-15' AND "
         u"l_shipdate > DATE '1995-03-15' GROUP BY l_orderkey, o_orderdate, o_shippriority "
         u"ORDER BY revenue DESC, o_orderdate",
         "SELECT l_orderkey, SUM(l_extendedprice * (1 - l_discount)) AS revenue, o_orderdate, "
         "o_shippriority FROM customer, orders, lineitem WHERE c_mktsegment = 'BUILDING' AND "
         "c_custkey = o_custkey AND l_orderkey = o_orderkey AND o_orderdate < '1995-03-15' AND "
         "l_shipdate > '1995-03-15' GROUP BY l_orderkey, o_orderdate, o_shippriority "
         "ORDER BY revenue DESC, o_orderdate LIMIT 10"},
        {"Q5",
         u"SELECT n_name, SUM(l_extendedprice * (1 - l_discount)) AS revenue FROM customer, orders, "
         u"lineitem, "
         u"supplier, nation, region WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND "
         u"l_suppkey = s_suppkey AND c_nationkey = s_nationkey AND s_nationkey = n_nationkey AND "
         u"n_regionkey = r_regionkey AND r_name = 'ASIA' AND o_orderdate >= DATE '1994-01-01' AND "
         u"o_orderdate < DATE '1995-01-01' GROUP BY n_name ORDER BY revenue DESC",
         "SELECT n_name, SUM(l_extendedprice * (1 - l_discount)) AS revenue FROM customer, orders, lineitem, "
         "supplier, nation, region WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND "
         "l_suppkey = s_suppkey AND c_nationkey = s_nationkey AND s_nationkey = n_nationkey AND "
         "n_regionkey = r_regionkey AND r_name = 'ASIA' AND o_orderdate >= '1994-01-01' AND "
         "o_orderdate < '1995-01-01' GROUP BY n_name ORDER BY revenue DESC"},
        {"Q6",
         u"SELECT SUM(l_extendedprice * l_discount) AS revenue FROM lineitem WHERE "
         u"l_shipdate >= DATE '1994-01-01' AND l_shipdate < DATE '1995-01-01' AND "
         u"l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24",
         "SELECT SUM(l_extendedprice * l_discount) AS revenue FROM lineitem WHERE "
         "l_shipdate >= '1994-01-01' AND l_shipdate < '1995-01-01' AND "
         "l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24"},
        {"Q10",
         u"SELECT TOP 20 c_custkey, c_name, SUM(l_extendedprice * (1 - l_discount)) AS revenue, c_acctbal, "
         u"n_name, c_address, c_phone, c_comment FROM customer, orders, lineitem, nation WHERE "
         u"c_custkey = o_custkey AND l_orderkey = o_orderkey AND o_orderdate >= DATE '1993-10-01' AND "
         u"o_orderdate < DATE '1994-01-01' AND l_returnflag = 'R' AND c_nationkey = n_nationkey "
         u"GROUP BY c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment ORDER BY revenue "
         u"DESC",
         "SELECT c_custkey, c_name, SUM(l_extendedprice * (1 - l_discount)) AS revenue, c_acctbal, "
         "n_name, c_address, c_phone, c_comment FROM customer, orders, lineitem, nation WHERE "
         "c_custkey = o_custkey AND l_orderkey = o_orderkey AND o_orderdate >= '1993-10-01' AND "
         "o_orderdate < '1994-01-01' AND l_returnflag = 'R' AND c_nationkey = n_nationkey "
         "GROUP BY c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment ORDER BY revenue DESC "
         "LIMIT 20"},
        {"Q12",
         u"SELECT l_shipmode, SUM(CASE WHEN o_orderpriority = '1-URGENT' OR o_orderpriority = '2-HIGH' "
         u"THEN 1 ELSE 0 END) AS high_line_count, SUM(CASE WHEN o_orderpriority <> '1-URGENT' AND "
         u"o_orderpriority <> '2-HIGH' THEN 1 ELSE 0 END) AS low_line_count FROM orders, lineitem WHERE "
         u"o_orderkey = l_orderkey AND l_shipmode IN ('MAIL', 'SHIP') AND l_commitdate < l_receiptdate AND "
         u"l_shipdate < l_commitdate AND l_receiptdate >= DATE '1994-01-01' AND "
         u"l_receiptdate < DATE '1995-01-01' GROUP BY l_shipmode ORDER BY l_shipmode",
         "SELECT l_shipmode, SUM(CASE WHEN o_orderpriority = '1-URGENT' OR o_orderpriority = '2-HIGH' "
         "THEN 1 ELSE 0 END) AS high_line_count, SUM(CASE WHEN o_orderpriority <> '1-URGENT' AND "
         "o_orderpriority <> '2-HIGH' THEN 1 ELSE 0 END) AS low_line_count FROM orders, lineitem WHERE "
         "o_orderkey = l_orderkey AND l_shipmode IN ('MAIL', 'SHIP') AND l_commitdate < l_receiptdate AND "
         "l_shipdate < l_commitdate AND l_receiptdate >= '1994-01-01' AND "
         "l_receiptdate < '1995-01-01' GROUP BY l_shipmode ORDER BY l_shipmode"},
        {"Q14",
         u"SELECT 100.00 * SUM(CASE WHEN p_type LIKE 'PROMO%' THEN l_extendedprice * (1 - l_discount) "
         u"ELSE 0 END) / SUM(l_extendedprice * (1 - l_discount)) AS promo_revenue FROM lineitem, part "
         u"WHERE l_partkey = p_partkey AND l_shipdate >= DATE '1995-09-01' AND l_shipdate < DATE "
         u"'1995-10-01'",
         "SELECT 100.00 * SUM(CASE WHEN p_type LIKE 'PROMO%' THEN l_extendedprice * (1 - l_discount) "
         "ELSE 0 END) / SUM(l_extendedprice * (1 - l_discount)) AS promo_revenue FROM lineitem, part "
         "WHERE l_partkey = p_partkey AND l_shipdate >= '1995-09-01' AND l_shipdate < '1995-10-01'"},
    };
    return queries;
}

} // namespace qm::tpch
