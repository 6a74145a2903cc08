#include "repair/commands.h"

#include "health_snapshot.h"
#include "repair/catalogue.h"
#include "repair/treatment.h"

namespace quillfen::repair {

void add_diagnosis_commands(ui::CommandBodies& bodies) {
  // `hardwareId` is required by the table and not used: the checkup looks at this PC.
  bodies.add_inline("run_diagnostics", [](const ui::Args&, const shell::AppHandle&) -> ui::Result {
    const auto results = full_checkup();
    health_snapshot::save_checkup(results);
    auto answer = ui::Json::array();
    for (const auto& result : results) answer.push_back(diagnostics_result_to_json(result));
    return answer;
  });
  bodies.add_inline("request_treatment", [](const ui::Args& args, const shell::AppHandle&) -> ui::Result {
    return treatment_result_to_json(treat(args.byte("causeId"), args.boolean("userConsent"), args.boolean("dryRun")));
  });
  // The assistant's treatments: by module key, consent given by the user's click on the card.
  bodies.add_async("support_local_treatment", {.work = [](const ui::Args& args, const shell::AppHandle&) -> ui::Result {
                     auto result = local_treatment_by_module(args.text("module"), args.boolean("dryRun"));
                     if (!result) return std::unexpected(std::move(result.error()));
                     return treatment_result_to_json(*result);
                   }});
}

}  // namespace quillfen::repair
