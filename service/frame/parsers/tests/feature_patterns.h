// The validation patterns of the product feature table, as the tests and
// benchmarks exercise them. The endpoint pattern embeds the address pattern.
#pragma once
#include <string>

namespace feature_patterns {

inline const std::u16string kSwitch = uR"re([01])re";
inline const std::u16string kText = uR"re(.{0,400})re";
inline const std::u16string kAddress =
    uR"re((^(?!0+\.0+\.0+\.0+)(?!255\.255+\.255\.255)(1?\d\d?|2[0-4]\d|25[0-5])\.(1?\d\d?|2[0-4]\d|25[0-5])\.(1?\d\d?|2[0-4]\d|25[0-5])\.(1?\d\d?|2[0-4]\d|25[0-5]))|(^(^(([0-9A-F]{1,4}(((:[0-9A-F]{1,4}){5}::[0-9A-F]{1,4})|((:[0-9A-F]{1,4}){4}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,1})|((:[0-9A-F]{1,4}){3}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,2})|((:[0-9A-F]{1,4}){2}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,3})|(:[0-9A-F]{1,4}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,4})|(::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,5})|(:[0-9A-F]{1,4}){7}))|^(::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,6}))|^::)|^((([0-9A-F]{1,4}(((:[0-9A-F]{1,4}){3}::([0-9A-F]{1,4}){1})|((:[0-9A-F]{1,4}){2}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,1})|((:[0-9A-F]{1,4}){1}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,2})|(::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,3})|((:[0-9A-F]{1,4}){0,5})))|([:]{2}[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,4})):|::)((25[0-5]|2[0-4][0-9]|[0-1]?[0-9]{0,2})\.){3}(25[0-5]|2[0-4][0-9]|[0-1]?[0-9]{0,2}))|(^([a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,6}))re";
inline const std::u16string kPort =
    uR"re((?!0*$)([0-9]{1,4})|(6(5(5(3[0-5]|[0-2][0-9])|[0-4][0-9]{2})|[0-4][0-9]{3})|[0-5][0-9]{4}))re";
inline const std::u16string kPair = uR"re((.{0})|((.{0,400})\/(.{0,400})))re";
inline const std::u16string kNumber32 =
    uR"re(([0-9]{1,9})|(4(2(9(4(9(6(7(2(9[0-5]|[0-8][0-9])|[0-1][0-9]{2})|[0-6][0-9]{3})|[0-5][0-9]{4})|[0-8][0-9]{5})|[0-3][0-9]{6})|[0-8][0-9]{7})|[0-1][0-9]{8})|[0-3][0-9]{9}))re";
inline const std::u16string kPercent = uR"re(\d{1,2}|100)re";
inline const std::u16string kDrive = uR"re([A-Za-z])re";
inline const std::u16string kPath =
    uR"re(^(([a-zA-Z]:|\\)\\)?(((\.)|(\.\.)|([^\\/:\*\?"\|<>\. ](([^\\/:\*\?"\|<>\. ])|([^\\/:\*\?"\|<>]*[^\\/:\*\?"\|<>\. ]))?))\\)*[^\\/:\*\?"\|<>\. ](([^\\/:\*\?"\|<>\. ])|([^\\/:\*\?"\|<>]*[^\\/:\*\?"\|<>\. ]))?)re";
inline const std::u16string kNumber64 =
    uR"re(([0-9]{1,19})|(1(8(4(4(6(7(4(4(0(7(3(7(0(9(5(5(1(6(1[0-5]|0[0-9])|[0-5][0-9]{2})|0[0-9]{3})|[0-4][0-9]{4})|[0-4][0-9]{5})|[0-8][0-9]{6}))|[0-6][0-9]{8})|[0-2][0-9]{9})|[0-6][0-9]{10}))|[0-3][0-9]{12})|[0-3][0-9]{13})|[0-6][0-9]{14})|[0-5][0-9]{15})|[0-3][0-9]{16})|[0-3][0-9]{17})|[0-7][0-9]{18})))re";
inline const std::u16string kEndpoint =
    uR"re((.{0})|(()re" + kAddress + uR"re(|([A-Za-z][a-zA-Z0-9\-]*)):()re" + kPort + u"))";

struct Named {
  const char* name;
  const std::u16string* pattern;
};
inline const Named kAll[] = {
    {"switch", &kSwitch},     {"text", &kText},   {"address", &kAddress},
    {"endpoint", &kEndpoint}, {"pair", &kPair},   {"number32", &kNumber32},
    {"percent", &kPercent},   {"drive", &kDrive}, {"path", &kPath},
    {"number64", &kNumber64},
};

}  // namespace feature_patterns
