// Fetches the payload, or its missing tail, over one HTTPS request into
// "payload.part", resuming from the file's size when "validator.txt" holds
// the validator of the earlier transfer. Returns only when the file holds
// expectedSize bytes, flushed; throws Failure otherwise.
#pragma once

void downloadSingleStream();
