return "sub/init.lua from the game"
