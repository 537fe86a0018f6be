#include "quorvel/entry/sample_request.hpp"

namespace quorvel::entry {

// The text of devstack/sample_request.json, byte for byte (a test compares them).
const char* const sample_request_json = R"json({
    "Test_Data": {
        "time": "2019-10-31 20:17:47,2019-11-04 09:42:15;2019-11-12 06:05:30,2019-11-15 19:33:12;2019-11-27 13:48:09,2019-12-01 02:10:44;2019-12-10 09:21:56,2019-12-13 22:57:31;2019-12-24 17:36:18,2019-12-28 04:14:50;2020-01-14 11:02:27,2020-01-17 23:45:39;2020-02-07 15:29:05,2020-02-11 03:56:03",
        "points": "U2GEN:JT0101,U2FW:FT2012,U2MS:PT3001,U2MS:TE3003,U2RH:TE3105,U2FW:TE2015,U2BLR:FT1102,U2AIR:FT4001,U2FG:AT4105,U2FG:TE4210,U2CND:PT5001,U2BLR:PT1020,U2TB:TE6012,U2CW:TE5102",
        "interval": 300000
    },
    "Model_id": "1953",
    "number_sample": 1000,
    "number_fault_variable": 1,
    "dead": "1,1,1,1,1,1,1,1,1,1,1,1,1,1",
    "limit": "1,1,1,1,1,1,1,1,1,1,1,1,1,1",
    "low_f": "0,100,0,0,0,0,0,0,0,0,0,0,0,0",
    "high_f": "0,100,0,0,0,0,0,0,0,0,0,0,0,0",
    "condition": "[U2GEN:JT0101]>120 and [U2ETS:ZS0901]<1 and [U2FSSS:XS1001]<1  and [U2GEN:XS0703]<1 and [U2DCS:XB0001]=1 and [U2FW:XB2101]=1 and [U2FW:XB2102]=1 and [U2BLR:XB1201]=1 and \n[U2AIR:XB4011]=1 and \n[U2AIR:XB4012]=1 and \n[U2FG:XB4111]=1 and \n[U2FG:XB4112]=1 and \n[U2CND:XB5201]=1 and \n[U2CW:XB5301]=1",
    "Test_Type": "FAI",
    "Limit_Value": 1.324,
    "uplow": ",;,;,;,;,;,;,;,;,;,;,;,;,;,",
    "number": 0,
    "K": 2
}
)json";

}  // namespace quorvel::entry
