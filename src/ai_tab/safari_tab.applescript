-- タルベンコ問題集「AIに聞く」: Safari のタブを前に出す
-- 引数 1 は開く URL、引数 2 はそのホスト。同じホストの https のタブがあれば、
-- そのタブを URL に向けて前に出し、無ければ前面のウィンドウに新しいタブを一つ開く。
-- Safari が起動していなければ何もしない（起動もしない）。
-- 答え: "focused"（前に出した）、"opened"（新しく開いた）、"notrunning"（起動していない）
on run argv
	set targetUrl to item 1 of argv
	set targetHost to item 2 of argv
	if application id "com.apple.Safari" is not running then return "notrunning"
	tell application id "com.apple.Safari"
		repeat with w in windows
			set tabUrls to {}
			try
				set tabUrls to URL of every tab of w
			end try
			repeat with i from 1 to count of tabUrls
				if my hostOf(item i of tabUrls) is targetHost then
					set matchedTab to tab i of w
					set URL of matchedTab to targetUrl
					set current tab of w to matchedTab
					try
						if miniaturized of w then set miniaturized of w to false
					end try
					set index of w to 1
					activate
					return "focused"
				end if
			end repeat
		end repeat
		if (count of documents) is 0 then
			make new document with properties {URL:targetUrl}
		else
			tell front window
				set newTab to make new tab at end of tabs with properties {URL:targetUrl}
				set current tab to newTab
			end tell
		end if
		activate
		return "opened"
	end tell
end run

on hostOf(u)
	try
		set t to u as text
		if t does not start with "https://" then return ""
		set afterScheme to text 9 thru -1 of t
		set savedDelimiters to AppleScript's text item delimiters
		set AppleScript's text item delimiters to {"/", "?", "#"}
		set h to text item 1 of afterScheme
		set AppleScript's text item delimiters to savedDelimiters
		return h
	on error
		return ""
	end try
end hostOf
