return "src/deep.lua from the game"
