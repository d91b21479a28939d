return "from lua"
