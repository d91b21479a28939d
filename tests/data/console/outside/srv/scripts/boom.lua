error("outside boom")
