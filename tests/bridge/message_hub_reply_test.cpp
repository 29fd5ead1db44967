// The reply envelope made of a mapping of fields: the request's id follows the fields, and the
// text is the one safe_json_dumps writes of that mapping, whatever the fields hold.

#include <gtest/gtest.h>

#include "bridge/message_hub.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"

namespace palvar::message_hub {
namespace {

TEST(MessageHubReplyTest, TheEnvelopeIsTheMappingOfTheFieldsAndTheRequestsId) {
    halcor::testing::TempApp app;
    app.write("app.yaml", "name: Replies\n");
    core::NullLogger logger;
    halcor::SharedApp shared(app.root());
    auto instance = halcor::Halcor::for_bridge(shared, &logger);
    MessageHub hub(logger, nullptr, instance.get(), nullptr);
    struct Case {
        const char* request;
        core::Value fields;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"_requestId":"r1"})", core::from_json(R"({"result":"completed"})"),
         R"({"result":"completed","_requestId":"r1"})"},
        {R"({"vVaFile":"x"})", core::from_json(R"({"result":"completed"})"), R"({"result":"completed"})"},
        {R"({"_requestId":7})", core::from_json(R"({})"), R"({"_requestId":7})"},
        {R"([1])", core::from_json(R"({"error":"Bad \"name\"\n\u00e9","n":[1,2.5,null,true]})"),
         R"({"error":"Bad \"name\"\né","n":[1,2.5,null,true]})"},
        // A field named as the request's id is replaced by it, in its place.
        {R"({"_requestId":9})", core::from_json(R"({"_requestId":1,"result":"completed"})"),
         R"({"_requestId":9,"result":"completed"})"},
        // Keys that are no text are written as their text form.
        {R"({"_requestId":{"a":[1]}})", core::Value::dict({{1, "one"}, {"two", 2}}),
         R"({"1":"one","two":2,"_requestId":{"a":[1]}})"},
        {R"({"_requestId":"x"})", core::Value("not a mapping"), R"({"_requestId":"x"})"},
    };
    for (const Case& c : cases) {
        const std::string reply = hub._build_response(core::from_json(c.request), c.fields);
        EXPECT_EQ(reply, c.reply) << c.request;
        // The same text as the mapping written whole.
        core::Value mapping = core::Value::dict();
        if (c.fields.is_dict())
            for (const auto& [key, value] : c.fields.as_dict()) mapping.set(key, value);
        const core::Value request = core::from_json(c.request);
        if (request.is_dict() && request.contains("_requestId")) mapping.set("_requestId", request.get("_requestId"));
        EXPECT_EQ(reply, core::to_json(mapping)) << c.request;
    }
}

}  // namespace
}  // namespace palvar::message_hub
