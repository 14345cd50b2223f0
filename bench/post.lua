wrk.method = "POST"
wrk.body = os.getenv("BODY")
wrk.headers["Content-Type"] = "application/json"
-- A login for the snippets that ask for one.
if os.getenv("AUTH") then
  wrk.headers["Authorization"] = os.getenv("AUTH")
end
