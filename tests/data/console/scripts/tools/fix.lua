-- run("tools.fix", ...): reports its varargs back.
local a, b = ...
fixed_by_file = true
return "fix", a, b
